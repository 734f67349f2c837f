// The bodies of the routing routes and the share-link target, as the codec reads them.
#include <gtest/gtest.h>

#include "api/routing_bodies.hpp"
#include "codec/reader.hpp"
#include "models/link_config.hpp"

using namespace kel_ctrl;
using codec::read_json;

TEST(RoutingBodies, DefaultsAndArrayForms) {
  // The two snake_case keys are ignored, not refused, so their fields keep the defaults.
  auto route = read_json<api::ServiceRouteRequest>(R"({"host":"a.example","path_prefix":"/x","pass_host_header":true})");
  ASSERT_TRUE(route) << route.error().detail();
  EXPECT_TRUE(route->strip_prefix);
  EXPECT_FALSE(route->pass_host_header);  // snake_case keys are not the members' names
  EXPECT_FALSE(route->path_prefix);

  // An array fills the members in order, host first, and those left out take their defaults.
  auto by_array = read_json<api::ServiceRouteRequest>(R"(["only.host"])");
  ASSERT_TRUE(by_array) << by_array.error().detail();
  EXPECT_EQ(by_array->host, "only.host");
  EXPECT_TRUE(by_array->strip_prefix);

  // A null optional reads as absent, while a priority of 0 is a value in its own right.
  auto upsert = read_json<api::UpsertServiceRouteRequest>(
      R"({"serviceId":"s","backendUrl":"http://b","proxyBackendUrl":null,"route":{"host":"h","priority":0}})");
  ASSERT_TRUE(upsert) << upsert.error().detail();
  EXPECT_FALSE(upsert->proxy_backend_url);
  EXPECT_EQ(upsert->route.priority, 0u);

  // An empty array will do here because no member is required, unlike the route, which needs its
  // host.
  auto link = read_json<models::LinkConfig>("[]");
  ASSERT_TRUE(link) << link.error().detail();
  EXPECT_EQ(*link, models::LinkConfig{});
}

TEST(RoutingBodies, Refusals) {
  struct Case {
    std::string_view body;
    std::string_view message_has;
    std::string_view path;
  };
  // A missing field is reported at the object that lacks it ("route"), a bad value at the field
  // itself ("route.priority"). 4294967296 is 2^32, one more than an unsigned 32-bit number holds.
  // In the last case the route is valid, so only the repeated key is at fault.
  const std::vector<Case> cases = {
      {R"({"serviceId":"s","backendUrl":"b"})", "missing field `route`", ""},
      {R"({"serviceId":"s","backendUrl":"b","route":{}})", "missing field `host`", "route"},
      {R"({"serviceId":"s","backendUrl":"b","route":{"host":"h","passHostHeader":null}})", "invalid type: null", "route.passHostHeader"},
      {R"({"serviceId":"s","backendUrl":"b","route":{"host":"h","priority":-1}})", "invalid", "route.priority"},
      {R"({"serviceId":"s","backendUrl":"b","route":{"host":"h","priority":4294967296}})", "invalid", "route.priority"},
      {R"({"serviceId":"s","backendUrl":"b","route":[]})", "invalid length 0, expected struct ServiceRouteRequest with 7 elements", "route"},
      {R"({"serviceId":"s","serviceId":"t","backendUrl":"b","route":["h"]})", "duplicate field `serviceId`", ""},
  };
  for (const auto& c : cases) {
    auto got = read_json<api::UpsertServiceRouteRequest>(c.body);
    ASSERT_FALSE(got) << c.body;
    // Messages are matched by a fragment, paths exactly.
    EXPECT_NE(got.error().message.find(c.message_has), std::string::npos) << c.body << " -> " << got.error().detail();
    EXPECT_EQ(got.error().path, c.path) << c.body;
  }
  auto ingress = read_json<api::StageEu1IngressApplyRequest>(R"({"environment":"e","publicHost":"p","renderedConfigArchiveBase64":""})");
  ASSERT_FALSE(ingress);
  EXPECT_EQ(ingress.error().message, "missing field `mode`");
  // 70000 is above the 16-bit limit of 65535, and a quoted number is not converted.
  for (auto port : {R"({"port":70000})", R"({"port":"80"})"}) EXPECT_FALSE(read_json<models::LinkConfig>(port)) << port;
}
