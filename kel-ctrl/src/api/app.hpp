#pragma once
// The finished HTTP application: the route table bound to one ApiState, wrapped in the layers.
#include <memory>
#include <vector>

#include "api/layers.hpp"
#include "api/router.hpp"

namespace kel_ctrl::api {

class App {
 public:
  App(ApiState state, Router router) : state_(std::move(state)), router_(std::move(router)) {}

  // Runs one request through every layer and its route.
  boost::asio::awaitable<HttpResponse> handle(Request& req) const;

  const Router& router() const { return router_; }
  const ApiState& state() const { return state_; }

 private:
  boost::asio::awaitable<HttpResponse> cors_and_inner(Request& req) const;
  boost::asio::awaitable<HttpResponse> route(Request& req) const;
  boost::asio::awaitable<HttpResponse> dispatch(const Router::PathEntry* path, Request& req) const;

  ApiState state_;
  Router router_;
};

// Every route of the API, in registration order. Subsystems add theirs here, one line each.
std::vector<Route> route_table(const ApiState& state);

// Builds the application over `route_table(state)`.
std::shared_ptr<const App> create_app(ApiState state);
// The same over a table of the caller's (tests).
std::shared_ptr<const App> create_app(ApiState state, std::vector<Route> routes);

}  // namespace kel_ctrl::api
