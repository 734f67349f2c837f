/*
 * Declares the handlers that list, create, read, delete, query, snapshot and restore hosted
 * databases, each a coroutine that holds its own copy of the state but only a reference to the
 * request, which must outlive it.
 */
#pragma once
// Routes of the hosted SQL databases under /sqlite.
#include <boost/asio/awaitable.hpp>

#include "api/request.hpp"
#include "api/state.hpp"
#include "http_response.hpp"

namespace kel_ctrl::api {

boost::asio::awaitable<HttpResponse> list_sqlite_databases(ApiState state, Request& req);
boost::asio::awaitable<HttpResponse> create_sqlite_database(ApiState state, Request& req);
boost::asio::awaitable<HttpResponse> get_sqlite_database(ApiState state, Request& req);
boost::asio::awaitable<HttpResponse> delete_sqlite_database(ApiState state, Request& req);
// Runs on the engine named in the database's stored record, not in the request.
boost::asio::awaitable<HttpResponse> exec_sqlite_database(ApiState state, Request& req);
boost::asio::awaitable<HttpResponse> snapshot_sqlite_database(ApiState state, Request& req);
boost::asio::awaitable<HttpResponse> restore_sqlite_database(ApiState state, Request& req);

}  // namespace kel_ctrl::api
