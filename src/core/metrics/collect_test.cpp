// GET /metrics on a real web application behind the authentication middleware, the scrape of an
// OTT configuration that runs nothing, and the process figures read from this process's /proc.

#include "core/metrics/collect.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "core/ott/testing_test.h"
#include "core/server/web/testing/client.h"
#include "core/user/crypto.h"
#include "core/user/manager.h"

namespace vexa::core::metrics {
namespace {

namespace web = server::web;
using web::testing::RawClient;
using web::testing::RawResponse;

// The api server of the management route tests (administrator "adm", observer "obs"), with a
// user of the anonymous role besides and the metrics route over an OTT configuration that runs
// nothing.
class MetricsRouteTest : public ott::testing::ApiTest {
 protected:
  void SetUp() override {
    ApiTest::SetUp();
    AddUser("anon", "anonpw", user::Role::anonymous);

    ott::Config config;
    auto r = std::make_shared<receiver::Receiver>();
    r->enable = true;
    r->source = "udp://127.0.0.1:1";
    config.receivers["cam \"1\""] = r;
    ott::Channel ch;
    ch.receiver = "cam \"1\"";
    config.channels["grp/hd"] = ch;
    manager = std::make_shared<ott::Manager>(config);

    StartApi([this](web::App& a) { RegisterRoutes(a, Sources{.ott = manager, .servers = nullptr}); });
  }

  // A GET with the Authorization value `auth` (none when empty).
  RawResponse Get(const std::string& target, const std::string& auth) {
    std::string req = "GET " + target + " HTTP/1.1\r\nHost: test\r\n";
    if (!auth.empty()) req += "Authorization: " + auth + "\r\n";
    req += "\r\n";
    RawClient client(listener->Port());
    EXPECT_TRUE(client.Connected());
    std::optional<RawResponse> r = client.Roundtrip(req);
    EXPECT_TRUE(r.has_value());
    return r.value_or(RawResponse{});
  }

  static std::string Basic(std::string_view pair) { return "Basic " + user::Base64Encode(pair); }

  std::shared_ptr<ott::Manager> manager;
};

TEST_F(MetricsRouteTest, ObserverAndAdminReadTheTextOthersAreTurnedAway) {
  std::optional<std::string> token = users->Login(user::UserAuthorize{"obs", "obspw"});
  ASSERT_TRUE(token);
  struct Case {
    const char* name;
    std::string auth;
    int status;
  };
  const Case cases[] = {
      {"no credentials", "", 401},
      {"wrong password", Basic("obs:nope"), 401},
      {"unknown bearer", "Bearer bm90LWEtdG9rZW4=", 401},
      // A user whose role is anonymous runs as the anonymous user, as on every api route.
      {"anonymous role", Basic("anon:anonpw"), 401},
      {"observer basic", Basic("obs:obspw"), 200},
      {"admin basic", Basic("adm:adminpw"), 200},
      {"observer bearer", "Bearer " + *token, 200},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawResponse r = Get("/metrics", c.auth);
    EXPECT_EQ(r.status, c.status) << r.body;
    if (c.status != 200) {
      EXPECT_EQ(r.body.find("vexa_"), std::string::npos);
      continue;
    }
    EXPECT_EQ(r.Header("content-type"), "text/plain; version=0.0.4; charset=utf-8");
    EXPECT_NE(r.body.find("# TYPE vexa_build_info gauge\n"), std::string::npos) << r.body;
  }
}

TEST_F(MetricsRouteTest, ConfiguredIdsAreTheLabels) {
  RawResponse r = Get("/metrics", Basic("obs:obspw"));
  ASSERT_EQ(r.status, 200);
  // The receiver is enabled but was never started; the channel is configured and does not run.
  for (const char* line : {
           "vexa_receiver_enabled{receiver=\"cam \\\"1\\\"\"} 1\n",
           "vexa_receiver_running{receiver=\"cam \\\"1\\\"\"} 0\n",
           "vexa_receiver_up{receiver=\"cam \\\"1\\\"\"} 0\n",
           "vexa_receiver_received_bytes_total{receiver=\"cam \\\"1\\\"\"} 0\n",
           "vexa_channel_running{channel=\"grp/hd\"} 0\n",
           "vexa_sessions 0\n",
           "vexa_sessions_refused_total{reason=\"memory\"} 0\n",
       }) {
    EXPECT_NE(r.body.find(line), std::string::npos) << line << "\n" << r.body;
  }
  // A channel that does not run has no segment figures.
  EXPECT_EQ(r.body.find("vexa_channel_segments_total{"), std::string::npos);
  // Every sample line belongs to the family named by the TYPE line above it.
  std::string family;
  size_t pos = 0;
  while (pos < r.body.size()) {
    size_t end = r.body.find('\n', pos);
    ASSERT_NE(end, std::string::npos);
    std::string line = r.body.substr(pos, end - pos);
    pos = end + 1;
    if (line.rfind("# TYPE ", 0) == 0) {
      family = line.substr(7, line.find(' ', 7) - 7);
    } else if (line.rfind("#", 0) != 0) {
      EXPECT_EQ(line.rfind(family, 0), 0u) << line;
    }
  }
}

TEST(ProcessFigures, ReadFromThisProcess) {
  const auto now = std::chrono::system_clock::now();
  ProcessFigures before = ReadProcessFigures();
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ProcessFigures during = ReadProcessFigures();
  ::close(fds[0]);
  ::close(fds[1]);
  EXPECT_EQ(during.open_files, before.open_files + 2);
  EXPECT_GT(before.resident_bytes, 0);
  const double now_s = std::chrono::duration<double>(now.time_since_epoch()).count();
  // This test binary started a moment ago; /proc gives the start in clock ticks.
  EXPECT_LE(before.start_time_seconds, now_s + 1);
  EXPECT_GT(before.start_time_seconds, now_s - 3600);
}

// The totals after the last arena are what counts; the per-arena figures before them (here a
// second arena with other numbers) are not added again.
TEST(HeapFigures, ReadFromTheTotalsOfAMallocInfoReport) {
  const std::string report = R"(<malloc version="1">
<heap nr="0">
<sizes>
  <size from="33" to="48" total="96" count="2"/>
</sizes>
<total type="fast" count="2" size="96"/>
<total type="rest" count="3" size="4000"/>
<system type="current" size="135168"/>
<system type="max" size="135168"/>
<aspace type="total" size="135168"/>
<aspace type="mprotect" size="135168"/>
</heap>
<heap nr="1">
<sizes>
</sizes>
<total type="fast" count="0" size="0"/>
<total type="rest" count="1" size="9000"/>
<system type="current" size="200000"/>
<system type="max" size="200000"/>
<aspace type="total" size="200000"/>
<aspace type="mprotect" size="200000"/>
</heap>
<total type="fast" count="2" size="96"/>
<total type="rest" count="4" size="13000"/>
<total type="mmap" count="1" size="528384"/>
<system type="current" size="335168"/>
<system type="max" size="335168"/>
<aspace type="total" size="335168"/>
<aspace type="mprotect" size="335168"/>
</malloc>
)";
  const HeapFigures h = ParseMallocInfo(report);
  EXPECT_EQ(h.free_bytes, 96 + 13000);
  EXPECT_EQ(h.in_use_bytes, 335168 - 96 - 13000 + 528384);
  EXPECT_EQ(h.arenas, 2);

  // A report without its totals, or with a size that is not a number, gives zeros.
  for (const std::string bad : {std::string(), report.substr(0, report.rfind("<total type=\"mmap\"")),
                                std::string(R"(<total type="fast" size="x"/><total type="rest" size="1"/>)"
                                            R"(<total type="mmap" size="1"/><system type="current" size="9"/>)")}) {
    const HeapFigures z = ParseMallocInfo(bad);
    EXPECT_EQ(z.in_use_bytes, 0) << bad;
    EXPECT_EQ(z.free_bytes, 0) << bad;
    EXPECT_EQ(z.arenas, 0) << bad;
  }
}

}  // namespace
}  // namespace vexa::core::metrics
