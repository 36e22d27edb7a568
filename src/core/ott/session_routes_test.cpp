// The session listings on a real api server with the real authentication middleware.

#include "core/ott/session_routes.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>

#include "base/json.h"
#include "core/ott/testing_test.h"

namespace vexa::core::ott {
namespace {

namespace web = server::web;
using namespace std::chrono_literals;
using web::testing::RawResponse;

// Runs a real api server that carries only the session routes, over a table whose clock lambda
// returns the fixture's now, so a test moves time just by changing now.
class SessionRoutesTest : public testing::ApiTest {
 protected:
  void SetUp() override {
    ApiTest::SetUp();
    // A 24 s live span: a session last touched longer ago than that is listed as paused.
    table = std::make_shared<SessionTable>(SessionTableOptions{
        .clock = [this] { return now; },
        .live_span = [] { return std::chrono::nanoseconds(24s); },
        .pause_storage = [] { return std::chrono::nanoseconds(30min); },
    });
    StartApi([this](web::App& a) { RegisterSessionRoutes(a, table); });
  }

  RawResponse Get(std::string_view target, std::string_view credentials) {
    return Call("GET", target, {}, credentials);
  }

  // A fixed instant, so listed start times do not depend on the wall clock.
  SessionTime now = SessionTime{} + std::chrono::seconds(1'700'000'000);
  std::shared_ptr<SessionTable> table;
};

TEST_F(SessionRoutesTest, OnlyAdministratorsMayList) {
  struct Case {
    const char* credentials;
    int status;
  };
  // No credentials or a wrong password give 401, a known non-administrator 403, and only the
  // administrator 200, on both routes.
  const Case cases[] = {{"", 401}, {"obs:obspw", 403}, {"adm:wrong", 401}, {"adm:adminpw", 200}};
  for (const char* path : {"/api/ott/sessions", "/api/ott/sessions/status"}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(::testing::Message() << path << " as " << c.credentials);
      EXPECT_EQ(Get(path, c.credentials).status, c.status);
    }
  }
}

TEST_F(SessionRoutesTest, EmptyTable) {
  RawResponse list = Get("/api/ott/sessions", "adm:adminpw");
  EXPECT_EQ(list.status, 200);
  EXPECT_EQ(list.body, "null");
  EXPECT_EQ(list.Header("content-type"), "application/json");
  RawResponse status = Get("/api/ott/sessions/status", "adm:adminpw");
  EXPECT_EQ(status.status, 200);
  // An empty count map drops the sessions key, leaving an empty object.
  EXPECT_EQ(status.body, "{}");
}

TEST_F(SessionRoutesTest, ListsAndCountsSessions) {
  // Four sessions from one address at the same instant, three in group A and one in B.
  for (const char* group : {"A", "A", "B", "A"})
    ASSERT_TRUE(table->NewSession(now, "192.0.2.1", 0s, group).has_value());
  now += 30s;  // past the live span: every session is reported paused
  ASSERT_TRUE(table->NewSession(now, "192.0.2.9", 0s, "B").has_value());

  RawResponse status = Get("/api/ott/sessions/status", "adm:adminpw");
  ASSERT_EQ(status.status, 200);
  // Counts are strings and include paused sessions: A has 3 paused, while B has 1 paused plus 1
  // active, giving 2.
  EXPECT_EQ(status.body, R"({"sessions":{"A":{"connections":"3"},"B":{"connections":"2"}}})");

  RawResponse list = Get("/api/ott/sessions", "adm:adminpw");
  ASSERT_EQ(list.status, 200);
  auto v = json::Parse(list.body);
  ASSERT_TRUE(v.ok()) << list.body;
  ASSERT_TRUE(v->is_array());
  ASSERT_EQ(v->size(), 5u);
  int paused = 0, active = 0;
  for (const auto& e : *v) {
    // The key order checked here is the order to_json writes the keys in.
    ASSERT_EQ(e.size(), 4u) << e.dump();
    auto it = e.begin();
    EXPECT_EQ(it.key(), "ip");
    EXPECT_EQ((++it).key(), "name");
    EXPECT_EQ((++it).key(), "start");
    EXPECT_EQ((++it).key(), "status");
    std::string st = e["status"];
    if (st == "paused") {
      paused++;
      EXPECT_EQ(e["ip"], "192.0.2.1");
    } else {
      ASSERT_EQ(st, "active");
      active++;
      EXPECT_EQ(e["ip"], "192.0.2.9");
      EXPECT_EQ(e["name"], "B");
    }
    std::string start = e["start"];
    // 19 characters with '-', ' ' and ':' at these places match a YYYY-MM-DD hh:mm:ss timestamp.
    ASSERT_EQ(start.size(), 19u) << start;
    EXPECT_EQ(start[4], '-');
    EXPECT_EQ(start[10], ' ');
    EXPECT_EQ(start[13], ':');
  }
  EXPECT_EQ(paused, 4);
  EXPECT_EQ(active, 1);
}

}  // namespace
}  // namespace vexa::core::ott
