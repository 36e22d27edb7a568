#include "core/ott/session.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <deque>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/log.h"
#include "core/ott/pause_duration.h"

namespace vexa::core::ott {
namespace {

using namespace std::chrono_literals;
using std::chrono::nanoseconds;

// A table on a hand-driven clock, a fixed live span and a settable pause storage duration.
struct Fixture {
  SessionTime now = SessionTime{} + std::chrono::seconds(1'800'000'000);
  nanoseconds span = 24s;
  nanoseconds pause = 30min;
  std::deque<uint32_t> draws;  // scripted lower halves; empty: a counter
  uint32_t counter = 1;
  bool memory = true;
  SessionTable table{SessionTableOptions{
      .clock = [this] { return now; },
      .live_span = [this] { return span; },
      .pause_storage = [this] { return pause; },
      .enough_memory = [this] { return memory; },
      .random =
          [this] {
            if (draws.empty()) return counter++;
            uint32_t v = draws.front();
            draws.pop_front();
            return v;
          },
  }};

  uint32_t Open(nanoseconds storage, std::string group = "G") {
    auto r = table.NewSession(now, "10.0.0.1", storage, std::move(group));
    EXPECT_TRUE(r.has_value());
    return r ? r->first : 0;
  }
};

// Collects the plain log and the stdout lines while alive.
struct LogCapture {
  std::vector<std::string> err, out;
  LogCapture() {
    log::SetStderrSink([this](std::string_view l) { err.emplace_back(l); });
    log::SetStdoutSink([this](std::string_view l) { out.emplace_back(l); });
  }
  ~LogCapture() {
    log::SetStderrSink({});
    log::SetStdoutSink({});
  }
  bool ErrHas(std::string_view text) const {
    for (const auto& l : err)
      if (l.find(text) != std::string::npos) return true;
    return false;
  }
};

TEST(SessionTable, IdsCarryTheSecondAndAvoidReservedAndTakenValues) {
  struct Case {
    const char* name;
    int64_t unix_seconds;
    std::vector<uint32_t> draws;  // lower halves offered, in order
    int sessions;                 // opened one after another in the same second
    uint32_t want_last;           // id of the last session
  };
  const int64_t kZeroUpper = 65536LL * 26000;  // a second whose upper half is 0
  const int64_t kFullUpper = kZeroUpper + 0xFFFF;
  const Case cases[] = {
      {"plain draw", 1'700'000'000, {0x1234}, 1, ((1'700'000'000u & 0xFFFF) << 16) | 0x1234},
      {"zero redrawn", kZeroUpper, {0, 5}, 1, 5},
      {"all ones redrawn", kFullUpper, {0xFFFF, 7}, 1, 0xFFFF0007},
      {"taken redrawn", 1'700'000'000, {42, 42, 43}, 2, ((1'700'000'000u & 0xFFFF) << 16) | 43},
      {"only low bits used", 1'700'000'000, {0xABCD0009}, 1, ((1'700'000'000u & 0xFFFF) << 16) | 9},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    f.draws.assign(c.draws.begin(), c.draws.end());
    SessionTime t = SessionTime{} + std::chrono::seconds(c.unix_seconds);
    std::set<uint32_t> ids;
    uint32_t last = 0;
    for (int i = 0; i < c.sessions; i++) {
      auto r = f.table.NewSession(t, "10.0.0.1", 0s);
      ASSERT_TRUE(r.has_value());
      last = r->first;
      ids.insert(last);
    }
    EXPECT_EQ(last, c.want_last);
    EXPECT_EQ(ids.size(), static_cast<size_t>(c.sessions));
    EXPECT_EQ(f.table.Size(), static_cast<size_t>(c.sessions));
  }
}

TEST(SessionTable, SameSecondSharesUpperHalfWithRealRandom) {
  SessionTable table(SessionTableOptions{.live_span = [] { return nanoseconds(24s); },
                                         .pause_storage = [] { return nanoseconds(30min); }});
  SessionTime t = SessionTime{} + std::chrono::seconds(1'700'000'123);
  std::set<uint32_t> ids;
  for (int i = 0; i < 200; i++) {
    auto r = table.NewSession(t, "10.0.0.1", 0s);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->first >> 16, 1'700'000'123u & 0xFFFF);
    EXPECT_NE(r->first, 0u);
    EXPECT_NE(r->first, 0xFFFFFFFFu);
    ids.insert(r->first);
  }
  EXPECT_EQ(ids.size(), 200u);
}

TEST(SessionTable, FullSecondRefusesInsteadOfSpinning) {
  Fixture f;
  SessionTime t = SessionTime{} + std::chrono::seconds(1'700'000'000);
  for (uint32_t i = 0; i < 0x10000; i++) ASSERT_TRUE(f.table.NewSession(t, "a", 0s).has_value()) << i;
  LogCapture logs;
  EXPECT_FALSE(f.table.NewSession(t, "a", 0s).has_value());
  EXPECT_TRUE(logs.ErrHas("no free session id"));
  EXPECT_EQ(f.table.Size(), 0x10000u);
  // The next second has room again.
  EXPECT_TRUE(f.table.NewSession(t + 1s, "a", 0s).has_value());
}

TEST(SessionTable, NewSessionRecordsTheRequest) {
  Fixture f;
  SessionTime request = f.now - 2s;  // the request arrived a little before the table saw it
  auto hls = std::make_shared<channel::HlsSession>(request - 1h, 0s);
  auto r = f.table.NewSession(request, "192.0.2.7", 2h, "news", hls);
  ASSERT_TRUE(r.has_value());
  const Session& s = r->second;
  EXPECT_EQ(s.Ip, "192.0.2.7");
  EXPECT_EQ(s.ChannelId, "news");
  EXPECT_EQ(s.Created, request);
  EXPECT_EQ(s.LastAccess, f.now);
  EXPECT_EQ(s.StorageDuration(), 2h);
  EXPECT_EQ(s.ExpiredAfter, 30min);
  EXPECT_FALSE(s.Paused);
  EXPECT_EQ(s.Sequence(), -1);
  EXPECT_EQ(s.Hls(), hls);
  auto got = f.table.GetSession(r->first);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->ChannelId, "news");
}

TEST(SessionTable, MemoryGuardRefusesNewSessions) {
  Fixture f;
  f.memory = false;
  EXPECT_FALSE(f.table.NewSession(f.now, "a", 0s).has_value());
  EXPECT_EQ(f.table.Size(), 0u);
  f.memory = true;
  EXPECT_TRUE(f.table.NewSession(f.now, "a", 0s).has_value());
}

TEST(SessionTable, UpdateMarksPauseAfterTheLiveSpan) {
  struct Case {
    nanoseconds span;
    nanoseconds gap;
    bool paused;
    const char* log_text;
  };
  const Case cases[] = {
      {24s, 20s, false, nullptr},
      {24s, 24s, false, nullptr},  // exactly the span is not yet a gap
      {24s, 30s, true, "Session is paused. Duration: 24s"},
      {90s, 91s, true, "Session is paused. Duration: 1m30s"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "gap " << c.gap.count());
    Fixture f;
    f.span = c.span;
    uint32_t id = f.Open(2h);
    ASSERT_TRUE(f.table.UpdateSession(id, 10).has_value());
    f.now += c.gap;
    LogCapture logs;
    auto s = f.table.UpdateSession(id, 11);
    ASSERT_TRUE(s.has_value());
    EXPECT_EQ(s->Paused, c.paused);
    EXPECT_EQ(s->Sequence(), 11);
    EXPECT_EQ(s->LastAccess, f.now);
    if (c.log_text) {
      EXPECT_TRUE(logs.ErrHas(c.log_text));
    } else {
      EXPECT_TRUE(logs.err.empty());
    }
    // The flag stays until a media playlist resumes the session.
    f.now += 1s;
    auto again = f.table.UpdateSession(id, 12);
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(again->Paused, c.paused);
  }
}

TEST(SessionTable, UpdateOfMissingSessionDoesNothing) {
  Fixture f;
  uint32_t id = f.Open(0s);
  EXPECT_FALSE(f.table.UpdateSession(id + 1, 5).has_value());
  EXPECT_EQ(f.table.GetSession(id)->Sequence(), -1);
}

TEST(SessionTable, UpdateMovesTimeshiftPastTheFetchedSegment) {
  Fixture f;
  auto hls = std::make_shared<channel::HlsSession>(f.now - 1h, 0s);
  hls->SetSequence(500);
  auto r = f.table.NewSession(f.now, "a", 2h, "G", hls);
  ASSERT_TRUE(r.has_value());
  auto s = f.table.UpdateSession(r->first, 503);
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(s->Sequence(), 503);
  EXPECT_EQ(hls->Sequence(), 504);
  EXPECT_EQ(f.table.GetSession(r->first)->Hls()->Sequence(), 504);
}

TEST(SessionTable, ExpiryFollowsArchiveAndPauseStorage) {
  struct Case {
    nanoseconds storage;
    nanoseconds pause;
    nanoseconds idle;
    bool alive;
  };
  const Case cases[] = {
      {0s, 30min, 20s, true},  // no archive: gone after the live span
      {0s, 30min, 25s, false},
      {2h, 30min, 30min + 24s, true},  // pause storage bounds a deep archive
      {2h, 30min, 30min + 25s, false},
      {10min, 30min, 10min + 24s, true},  // a shallow archive bounds the pause storage
      {10min, 30min, 10min + 25s, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "storage " << c.storage.count() << " idle " << c.idle.count());
    Fixture f;
    f.pause = c.pause;
    uint32_t id = f.Open(c.storage);
    EXPECT_EQ(f.table.GetSession(id)->ExpiredAfter, std::min(c.storage, c.pause));
    f.now += c.idle;
    EXPECT_EQ(f.table.GetSession(id).has_value(), c.alive);
    EXPECT_EQ(f.table.ResumeSession(id, true).has_value(), c.alive);
    // An expired session stays until purged.
    EXPECT_EQ(f.table.Size(), 1u);
    f.table.PurgeSessions(f.now);
    EXPECT_EQ(f.table.Size(), c.alive ? 1u : 0u);
  }
}

TEST(SessionTable, PurgeUsesTheGivenTime) {
  Fixture f;
  SessionTime start = f.now;
  uint32_t live = f.Open(0s);  // expires 24 s after its last access
  uint32_t deep = f.Open(2h);  // expires 30 min 24 s after
  f.now += 10min;
  uint32_t late = f.Open(0s);  // opened 10 min later
  f.now = start;               // the purge time is the argument, not the clock
  f.table.PurgeSessions(start + 5min);
  EXPECT_FALSE(f.table.GetSession(live).has_value());
  f.now = start + 10min;
  EXPECT_TRUE(f.table.GetSession(deep).has_value());
  EXPECT_TRUE(f.table.GetSession(late).has_value());
  EXPECT_EQ(f.table.Size(), 2u);
  f.table.PurgeSessions(start + 30min + 25s);
  EXPECT_EQ(f.table.Size(), 0u);
}

TEST(SessionTable, PauseDurationChangeReachesExistingSessions) {
  Fixture f;
  uint32_t deep = f.Open(2h);
  uint32_t shallow = f.Open(5min);
  EXPECT_EQ(f.table.GetSession(deep)->ExpiredAfter, 30min);
  f.pause = 10min;
  // Nothing moves until the table is told.
  EXPECT_EQ(f.table.GetSession(deep)->ExpiredAfter, 30min);
  f.table.UpdatePauseDurationSessions();
  EXPECT_EQ(f.table.GetSession(deep)->ExpiredAfter, 10min);
  EXPECT_EQ(f.table.GetSession(shallow)->ExpiredAfter, 5min);
  f.now += 10min + 25s;
  EXPECT_FALSE(f.table.GetSession(deep).has_value());
  // A new session takes the new value too.
  f.pause = 1min;
  uint32_t fresh = f.Open(2h);
  EXPECT_EQ(f.table.GetSession(fresh)->ExpiredAfter, 1min);
}

TEST(SessionTable, ResumeAfterPause) {
  struct Case {
    const char* name;
    bool has_timeshift;
    bool has_archive;
    bool pause;
    int64_t want_hls;  // −2: no timeshift state
  };
  const Case cases[] = {
      {"archive, live viewer", false, true, true, 41},
      {"archive, timeshift viewer", true, true, true, 41},
      {"no archive", false, false, true, -2},
      {"not paused", false, true, false, -2},
      {"not paused, timeshift kept", true, true, false, 42},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    std::shared_ptr<channel::HlsSession> hls;
    if (c.has_timeshift) hls = std::make_shared<channel::HlsSession>(f.now - 1h, 0s);
    auto r = f.table.NewSession(f.now, "a", 2h, "G", hls);
    ASSERT_TRUE(r.has_value());
    uint32_t id = r->first;
    ASSERT_TRUE(f.table.UpdateSession(id, 40).has_value());
    f.now += c.pause ? 60s : 5s;
    ASSERT_EQ(f.table.UpdateSession(id, 41)->Paused, c.pause);
    LogCapture logs;
    auto s = f.table.ResumeSession(id, c.has_archive);
    ASSERT_TRUE(s.has_value());
    EXPECT_FALSE(s->Paused);
    EXPECT_FALSE(f.table.GetSession(id)->Paused);
    if (c.pause) {
      ASSERT_EQ(logs.out.size(), 1u);
      EXPECT_EQ(logs.out[0], "Session resumed: " + std::to_string(id) + "\n");
    } else {
      EXPECT_TRUE(logs.out.empty());
    }
    if (c.want_hls == -2) {
      EXPECT_EQ(s->Hls(), nullptr);
    } else {
      ASSERT_NE(s->Hls(), nullptr);
      EXPECT_EQ(s->Hls()->Sequence(), c.want_hls);
      // The table keeps the same state, so the next fetch moves it on.
      ASSERT_TRUE(f.table.UpdateSession(id, 42).has_value());
      EXPECT_EQ(s->Hls()->Sequence(), 43);
    }
  }
  Fixture f;
  EXPECT_FALSE(f.table.ResumeSession(77, true).has_value());
}

TEST(SessionTable, ListAndCounts) {
  const char* old_tz = std::getenv("TZ");
  std::string saved = old_tz ? old_tz : "";
  setenv("TZ", "UTC0", 1);
  tzset();
  Fixture f;
  EXPECT_TRUE(f.table.List().empty());
  EXPECT_TRUE(f.table.Status().sessions.empty());
  f.now = SessionTime{} + std::chrono::seconds(1'700'000'000);  // 2023-11-14 22:13:20 UTC
  uint32_t a1 = f.Open(0s, "A");
  f.Open(0s, "A");
  f.now += 20s;
  f.Open(0s, "A");
  f.Open(0s, "B");
  f.now += 5s;  // the first two are past the live span now
  (void)a1;
  auto status = f.table.Status();
  ASSERT_EQ(status.sessions.size(), 2u);
  EXPECT_EQ(status.sessions["A"].connections, "3");
  EXPECT_EQ(status.sessions["B"].connections, "1");
  auto list = f.table.List();
  ASSERT_EQ(list.size(), 4u);
  std::multiset<std::string> entries;
  for (const auto& e : list) entries.insert(e.name + "|" + e.ip + "|" + e.start + "|" + e.status);
  std::multiset<std::string> want = {
      "A|10.0.0.1|2023-11-14 22:13:20|paused",
      "A|10.0.0.1|2023-11-14 22:13:20|paused",
      "A|10.0.0.1|2023-11-14 22:13:40|active",
      "B|10.0.0.1|2023-11-14 22:13:40|active",
  };
  EXPECT_EQ(entries, want);
  if (old_tz) {
    setenv("TZ", saved.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
}

TEST(PauseStorageDuration, ProcessWideValueFeedsDefaultTables) {
  auto before = GetPauseStorageDuration();
  InitializePauseStorageDuration(30);
  EXPECT_EQ(GetPauseStorageDuration(), 30min);
  SessionTable table(SessionTableOptions{.live_span = [] { return nanoseconds(24s); }});
  auto r = table.NewSession(SessionClock::now(), "a", 2h);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->second.ExpiredAfter, 30min);
  SetPauseStorageDuration(10);
  EXPECT_EQ(GetPauseStorageDuration(), 10min);
  table.UpdatePauseDurationSessions();
  EXPECT_EQ(table.GetSession(r->first)->ExpiredAfter, 10min);
  SetPauseStorageDuration(std::chrono::duration_cast<std::chrono::minutes>(before).count());
}

TEST(SessionTable, ConcurrentUseKeepsTableConsistent) {
  SessionTable table(SessionTableOptions{.live_span = [] { return nanoseconds(24s); },
                                         .pause_storage = [] { return nanoseconds(30min); }});
  constexpr int kThreads = 4, kPer = 200;
  std::vector<std::vector<uint32_t>> ids(kThreads);
  {
    std::vector<std::jthread> workers;
    for (int t = 0; t < kThreads; t++) {
      workers.emplace_back([&, t] {
        for (int i = 0; i < kPer; i++) {
          auto r = table.NewSession(SessionClock::now(), "a", 0s, "G");
          ASSERT_TRUE(r.has_value());
          ids[t].push_back(r->first);
          ASSERT_TRUE(table.UpdateSession(r->first, i).has_value());
          if (i % 25 == 0) {
            EXPECT_FALSE(table.List().empty());
          }
          table.PurgeSessions(SessionClock::now());  // nothing is idle long enough
        }
      });
    }
  }
  std::set<uint32_t> all;
  for (const auto& v : ids) all.insert(v.begin(), v.end());
  EXPECT_EQ(all.size(), static_cast<size_t>(kThreads * kPer));
  EXPECT_EQ(table.Status().sessions["G"].connections, std::to_string(kThreads * kPer));
}

}  // namespace
}  // namespace vexa::core::ott
