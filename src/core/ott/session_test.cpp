/*
 * Exercises SessionTable through its public calls: id generation, admission limits and their
 * statistics, pause marking, expiry, purging, resume, listing and concurrent use. Most tests build
 * a Fixture whose clock, live span, pause storage, memory check and random source are lambdas
 * reading fixture fields, so a test steers the table by assigning fields between calls. Ids are
 * expected to carry the creation second's low 16 bits in the upper half and a drawn value in the
 * lower half, and never to be 0 or 0xFFFFFFFF.
 */
#include "core/ott/session.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <deque>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/random.h"
#include "base/testing/testing.h"
#include "core/ott/pause_duration.h"

namespace vexa::core::ott {
namespace {

using namespace std::chrono_literals;
using std::chrono::nanoseconds;

// A table on a hand-driven clock, a fixed live span and a settable pause storage duration.
struct Fixture {
  // Defaults are the library's limits; tests pass small ones to reach address and table refusals
  // quickly.
  explicit Fixture(size_t per_address = kMaxSessionsPerAddress, size_t total = kMaxSessions)
      : table(SessionTableOptions{
            .clock = [this] { return now; },
            .live_span = [this] { return span; },
            .pause_storage = [this] { return pause; },
            .enough_memory = [this] { return memory; },
            .random =
                [this] {
                  // Counts every draw, scripted or not, so a test can bound how many attempts one
                  // NewSession made.
                  ++draw_calls;
                  // With nothing scripted the counter yields 1, 2, 3 and so on, so sessions opened
                  // in one second get distinct lower halves.
                  if (draws.empty()) return counter++;
                  uint32_t v = draws.front();
                  draws.pop_front();
                  return v;
                },
            .max_per_address = per_address,
            .max_sessions = total,
        }) {}

  // These fields are declared before table, and the option lambdas read them through this at each
  // call, so assigning one steers the table's next operation.
  SessionTime now = SessionTime{} + std::chrono::seconds(1'800'000'000);
  nanoseconds span = 24s;
  nanoseconds pause = 30min;
  std::deque<uint32_t> draws;  // scripted lower halves; empty: a counter
  uint32_t counter = 1;
  int draw_calls = 0;
  bool memory = true;
  SessionTable table;

  // Opens a session with the fixture clock as request time and returns its id. When the session is
  // refused it returns 0 after recording a test failure.
  uint32_t Open(nanoseconds storage, std::string group = "G", std::string ip = "10.0.0.1") {
    auto r = table.NewSession(now, std::move(ip), storage, std::move(group));
    EXPECT_TRUE(r.has_value());
    return r ? r->first : 0;
  }
};

using base::testing::LogCapture;

TEST(SessionTable, IdsCarryTheSecondAndAvoidReservedAndTakenValues) {
  struct Case {
    const char* name;
    int64_t unix_seconds;
    std::vector<uint32_t> draws;  // lower halves offered, in order
    int sessions;                 // opened one after another in the same second
    uint32_t want_last;           // id of the last session
  };
  // 65536 × 26000 is a multiple of 65536, so its low 16 bits, which become the id's upper half,
  // are all 0; adding 0xFFFF makes them all ones.
  const int64_t kZeroUpper = 65536LL * 26000;  // a second whose upper half is 0
  const int64_t kFullUpper = kZeroUpper + 0xFFFF;
  // Worked cases: upper half 0 with draw 0 would make id 0, so the next draw, 5, is used. Upper
  // half 0xFFFF with draw 0xFFFF would make 0xFFFFFFFF, so 7 follows. A second session drawing 42
  // again meets the first, so 43 is used. 0xABCD0009 keeps only its low 16 bits, 9.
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

// With the default random source, 200 sessions opened in one second all carry that second's low 16
// bits on top, avoid both reserved values and differ from one another.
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
  // Caps of 0x20000 stay out of reach, so the only thing that can run out is the 65536 lower
  // halves of one second.
  Fixture f(0x20000, 0x20000);
  SessionTime t = SessionTime{} + std::chrono::seconds(1'700'000'000);
  // The counter draws 1 through 65536, whose low 16 bits cover every lower half exactly once.
  for (uint32_t i = 0; i < 0x10000; i++) ASSERT_TRUE(f.table.NewSession(t, "a", 0s).has_value()) << i;
  LogCapture logs(true);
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
  // Created keeps the request time passed in, while LastAccess takes the table's own clock, so the
  // two differ by the 2 s here.
  EXPECT_EQ(s.Created, request);
  EXPECT_EQ(s.LastAccess, f.now);
  EXPECT_EQ(s.StorageDuration(), 2h);
  // ExpiredAfter is min(2 h archive, 30 min pause storage) = 30 min.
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
  // While the memory check fails the session is refused and nothing is stored; the table admits
  // again once the check passes.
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
  // A gap longer than the span marks the session paused and logs the span; a gap equal to it does
  // not. A span of 90 s is logged as 1m30s.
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
    // The first update sets LastAccess, so the gap below is measured from it.
    ASSERT_TRUE(f.table.UpdateSession(id, 10).has_value());
    f.now += c.gap;
    LogCapture logs(true);
    auto s = f.table.UpdateSession(id, 11);
    ASSERT_TRUE(s.has_value());
    EXPECT_EQ(s->Paused, c.paused);
    EXPECT_EQ(s->Sequence(), 11);
    EXPECT_EQ(s->LastAccess, f.now);
    if (c.log_text) {
      EXPECT_TRUE(logs.ErrHas(c.log_text));
    } else {
      EXPECT_TRUE(logs.ErrLines().empty());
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
  // An unknown id returns nothing and leaves the real session's sequence at -1.
  EXPECT_FALSE(f.table.UpdateSession(id + 1, 5).has_value());
  EXPECT_EQ(f.table.GetSession(id)->Sequence(), -1);
}

TEST(SessionTable, UpdateMovesTimeshiftPastTheFetchedSegment) {
  Fixture f;
  auto hls = std::make_shared<channel::HlsSession>(f.now - 1h, 0s);
  hls->SetSequence(500);
  auto r = f.table.NewSession(f.now, "a", 2h, "G", hls);
  ASSERT_TRUE(r.has_value());
  // Fetching segment 503 sets the session's sequence to 503 and the shared timeshift state to 504,
  // the segment after it.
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
  // These cases put the limit at live span plus ExpiredAfter. With a 0 s archive the limit is 24
  // s, so 20 s idle survives and 25 s does not. A 2 h archive is cut to the 30 min pause storage,
  // so 30 min 24 s survives. A 10 min archive stays below the pause storage, so 10 min 24 s
  // survives.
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
    EXPECT_EQ(f.table.ResumeSession(id, true, "G").has_value(), c.alive);
    // An expired session fetches no segment either.
    EXPECT_EQ(f.table.FetchSegment(id, "G", 7), c.alive);
    // An expired session stays until purged.
    EXPECT_EQ(f.table.Size(), 1u);
    // The purge removes exactly the sessions the lookups above already treated as expired.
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
  // At start + 5 min only the 0 s session is past its 24 s limit; deep has 30 min 24 s, and late
  // was last touched after this time.
  f.table.PurgeSessions(start + 5min);
  EXPECT_FALSE(f.table.GetSession(live).has_value());
  // GetSession judges expiry by the clock, so the clock is set to a time at which deep and late
  // are both within their limits.
  f.now = start + 10min;
  EXPECT_TRUE(f.table.GetSession(deep).has_value());
  EXPECT_TRUE(f.table.GetSession(late).has_value());
  EXPECT_EQ(f.table.Size(), 2u);
  // 30 min 25 s after start exceeds deep's 30 min 24 s and late's 10 min 24 s, so both go.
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
  // Recomputes each session's min(archive, pause storage): deep becomes min(2 h, 10 min) = 10 min,
  // and shallow stays min(5 min, 10 min) = 5 min.
  f.table.UpdatePauseDurationSessions();
  EXPECT_EQ(f.table.GetSession(deep)->ExpiredAfter, 10min);
  EXPECT_EQ(f.table.GetSession(shallow)->ExpiredAfter, 5min);
  // 10 min 25 s idle is past deep's 10 min plus the 24 s span.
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
  // want_hls is the timeshift sequence after resuming. With an archive, a paused session gets
  // timeshift state at its last fetched segment, 41, created if absent and reset if present.
  // Without an archive, or without a pause, no state is made, and existing state keeps the 42 that
  // the last fetch left.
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
    // 60 s exceeds the 24 s live span, so the update below marks the pause; 5 s does not.
    f.now += c.pause ? 60s : 5s;
    ASSERT_EQ(f.table.UpdateSession(id, 41)->Paused, c.pause);
    LogCapture logs(true);
    auto s = f.table.ResumeSession(id, c.has_archive, "G");
    ASSERT_TRUE(s.has_value());
    EXPECT_FALSE(s->Paused);
    EXPECT_FALSE(f.table.GetSession(id)->Paused);
    if (c.pause) {
      // Only a resume from a pause prints a line, and it goes to standard output.
      ASSERT_EQ(logs.OutLines().size(), 1u);
      EXPECT_EQ(logs.OutLines()[0], "Session resumed: " + std::to_string(id) + "\n");
    } else {
      EXPECT_TRUE(logs.OutLines().empty());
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
  EXPECT_FALSE(f.table.ResumeSession(77, true, "G").has_value());
}

TEST(SessionTable, ListAndCounts) {
  // Start times are expected in the local zone, so TZ is forced to UTC here and restored at the
  // end.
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
  // Counts include paused sessions: A holds two paused sessions and one active one, giving "3".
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

// The process-wide pause storage is set in minutes. A table built without its own pause_storage
// option reads it at creation and again when told to update.
TEST(PauseStorageDuration, ProcessWideValueFeedsDefaultTables) {
  auto before = GetPauseStorageDuration();
  InitializePauseStorageDuration(30);
  EXPECT_EQ(GetPauseStorageDuration(), 30min);
  SessionTable table(SessionTableOptions{.live_span = [] { return nanoseconds(24s); }});
  // The 2 h archive is cut to the 30 min process value.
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
  // All 800 sessions come from one address, so the per-address cap is set to 1000, above that
  // number.
  SessionTable table(SessionTableOptions{.live_span = [] { return nanoseconds(24s); },
                                         .pause_storage = [] { return nanoseconds(30min); },
                                         .max_per_address = 1000});
  constexpr int kThreads = 4, kPer = 200;
  std::vector<std::vector<uint32_t>> ids(kThreads);
  {
    // Leaving this block joins every jthread, so the checks below see all threads' sessions.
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

TEST(SessionTable, ADrawThatKeepsMeetingTakenIdsGivesUp) {
  // The random source offers only an id already taken: the table refuses after a few draws
  // instead of walking the second's id space under its lock.
  Fixture f;
  // One scripted draw of 42 opens the first session with lower half 42.
  f.draws.assign(1, 42);
  uint32_t first = f.Open(0s);
  EXPECT_EQ(first & 0xFFFF, 42u);
  // Every later draw offers 42 again, which is taken in this second. The new session uses another
  // address, so the address cap plays no part.
  f.draws.assign(100000, 42);
  f.draw_calls = 0;
  LogCapture logs(true);
  SessionRefusal why = SessionRefusal::kNone;
  EXPECT_FALSE(f.table.NewSession(f.now, "10.0.0.2", 0s, "G", {}, &why).has_value());
  EXPECT_EQ(why, SessionRefusal::kNoFreeId);
  EXPECT_GE(f.draw_calls, 1);
  // At most 64 draws bound the work done before refusing.
  EXPECT_LE(f.draw_calls, 64);
  EXPECT_TRUE(logs.ErrHas("no free session id"));
  EXPECT_EQ(f.table.Size(), 1u);
}

TEST(SessionTable, IdsComeFromTheCryptographicSource) {
  // Session ids must not follow the process-wide generator, whose sequence a seed repeats.
  auto open = [] {
    SessionTable table(SessionTableOptions{.live_span = [] { return nanoseconds(24s); },
                                           .pause_storage = [] { return nanoseconds(30min); }});
    std::vector<uint32_t> ids;
    SessionTime t = SessionTime{} + std::chrono::seconds(1'700'000'000);
    for (int i = 0; i < 8; i++) ids.push_back(table.NewSession(t, "10.0.0.1", 0s)->first);
    return ids;
  };
  // Reseeding the shared generator with 7 before each run would repeat its output, so differing
  // ids show the table does not draw from it.
  base::SeedRandom(7);
  std::vector<uint32_t> a = open();
  base::SeedRandom(7);
  std::vector<uint32_t> b = open();
  EXPECT_NE(a, b);
}

TEST(SessionTable, SessionsAreLimitedPerAddressAndInTotal) {
  // At most 3 per address and 5 in all.
  Fixture f(3, 5);
  LogCapture logs(true);
  struct Step {
    const char* ip;
    SessionRefusal want;
  };
  const Step steps[] = {
      {"10.0.0.1", SessionRefusal::kNone},      {"10.0.0.1", SessionRefusal::kNone},
      {"10.0.0.1", SessionRefusal::kNone},      {"10.0.0.1", SessionRefusal::kAddressFull},
      {"10.0.0.2", SessionRefusal::kNone},      {"10.0.0.2", SessionRefusal::kNone},
      {"10.0.0.3", SessionRefusal::kTableFull}, {"10.0.0.1", SessionRefusal::kTableFull},
  };
  std::vector<uint32_t> opened;
  for (const Step& st : steps) {
    // why starts as kMemory, so a kNone after success shows the call wrote it.
    SessionRefusal why = SessionRefusal::kMemory;
    auto r = f.table.NewSession(f.now, st.ip, 0s, "G", {}, &why);
    EXPECT_EQ(why, st.want) << st.ip << " after " << opened.size();
    EXPECT_EQ(r.has_value(), st.want == SessionRefusal::kNone) << st.ip;
    if (r) opened.push_back(r->first);
  }
  EXPECT_EQ(f.table.Size(), 5u);
  EXPECT_TRUE(logs.ErrHas("10.0.0.1 holds 3 sessions")) << testing::PrintToString(logs.ErrLines());
  EXPECT_TRUE(logs.ErrHas("5 sessions open")) << testing::PrintToString(logs.ErrLines());

  // A removed session frees its place at once, for the table and its address.
  f.table.RemoveSession(opened[4]);
  EXPECT_TRUE(f.table.NewSession(f.now, "10.0.0.3", 0s).has_value());
  f.table.RemoveSession(opened[0]);
  EXPECT_TRUE(f.table.NewSession(f.now, "10.0.0.1", 0s).has_value());
  EXPECT_EQ(f.table.Size(), 5u);

  // Expired sessions no longer count, though the periodic purge has not run yet.
  f.now += 25s;
  // After 25 s idle all five 0 s sessions are past their 24 s limit, so the full table admits this
  // one.
  auto again = f.table.NewSession(f.now, "10.0.0.1", 0s);
  ASSERT_TRUE(again.has_value());
  EXPECT_TRUE(f.table.GetSession(again->first).has_value());
  EXPECT_LE(f.table.Size(), 5u);
}

// Each admission and each refusal moves its own figure, and the snapshot follows the table.
TEST(SessionTable, StatsCountAdmissionsAndRefusalsByReason) {
  Fixture f(/*per_address=*/2, /*total=*/3);
  LogCapture logs(true);
  auto open = [&](const char* ip) { return f.table.NewSession(f.now, ip, 0s, "G").has_value(); };
  struct Step {
    const char* what;
    std::function<bool()> act;
    bool opened;
    SessionStats after;  // open, addresses, admitted, memory, address, table, no id
  };
  // Each row gives the stats after its step. A refusal moves only its own reason, admitted counts
  // successes, and open and addresses follow the table.
  const Step steps[] = {
      {"first of A", [&] { return open("10.0.0.1"); }, true, {1, 1, 1, 0, 0, 0, 0}},
      {"second of A", [&] { return open("10.0.0.1"); }, true, {2, 1, 2, 0, 0, 0, 0}},
      {"A at its limit", [&] { return open("10.0.0.1"); }, false, {2, 1, 2, 0, 1, 0, 0}},
      {"first of B", [&] { return open("10.0.0.2"); }, true, {3, 2, 3, 0, 1, 0, 0}},
      {"table full", [&] { return open("10.0.0.3"); }, false, {3, 2, 3, 0, 1, 1, 0}},
      {"memory short",
       [&] {
         f.memory = false;
         bool r = open("10.0.0.3");
         f.memory = true;
         return r;
       },
       false,
       {3, 2, 3, 1, 1, 1, 0}},
      {"after the purge, ids of this second taken",
       [&] {
         // Ten minutes idle expires all three sessions, and the purge brings open back to 0.
         f.now += 10min;  // everything expires
         f.table.PurgeSessions(f.now);
         f.draws = {7};
         // If this open were refused, the step would return true and fail its expectation of
         // false.
         if (!open("10.0.0.4")) return true;
         f.draws.assign(64, 7);  // every draw meets the id just opened
         bool r = open("10.0.0.5");
         f.draws.clear();
         return r;
       },
       false,
       {1, 1, 4, 1, 1, 1, 1}},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.what);
    EXPECT_EQ(step.act(), step.opened);
    SessionStats s = f.table.stats();
    EXPECT_EQ(s.open, step.after.open);
    EXPECT_EQ(s.addresses, step.after.addresses);
    EXPECT_EQ(s.admitted, step.after.admitted);
    EXPECT_EQ(s.refused_memory, step.after.refused_memory);
    EXPECT_EQ(s.refused_address, step.after.refused_address);
    EXPECT_EQ(s.refused_table, step.after.refused_table);
    EXPECT_EQ(s.refused_no_id, step.after.refused_no_id);
    EXPECT_EQ(s.open, f.table.Size());
  }
}

TEST(SessionTable, AnAddressAtItsLimitReclaimsItsExpiredSessions) {
  Fixture f(2, 100);
  uint32_t old1 = f.Open(0s, "G", "192.0.2.1");
  f.now += 20s;
  uint32_t young = f.Open(0s, "G", "192.0.2.1");
  uint32_t other = f.Open(0s, "G", "192.0.2.2");
  f.now += 10s;  // old1 expired (30 s idle), young not (10 s)
  EXPECT_TRUE(f.table.NewSession(f.now, "192.0.2.1", 0s).has_value());
  EXPECT_FALSE(f.table.GetSession(old1).has_value());
  EXPECT_TRUE(f.table.GetSession(young).has_value());
  EXPECT_TRUE(f.table.GetSession(other).has_value());
  EXPECT_EQ(f.table.Size(), 3u);  // old1 is gone from the table, not only hidden
  SessionRefusal why = SessionRefusal::kNone;
  // young and the new session now fill the address, and neither has expired.
  EXPECT_FALSE(f.table.NewSession(f.now, "192.0.2.1", 0s, "G", {}, &why).has_value());
  EXPECT_EQ(why, SessionRefusal::kAddressFull);
}

TEST(SessionTable, RefusalsOfABurstAreLoggedOnce) {
  Fixture f(1, 100);
  f.Open(0s, "G", "192.0.2.1");
  LogCapture logs(true);
  // Fifty refusals of one address in a row produce one error line, not fifty.
  for (int i = 0; i < 50; i++) EXPECT_FALSE(f.table.NewSession(f.now, "192.0.2.1", 0s).has_value());
  EXPECT_EQ(logs.ErrLines().size(), 1u) << testing::PrintToString(logs.ErrLines());
}

TEST(SessionTable, SegmentsAndPlaylistsNeedALiveSessionOfTheirGroup) {
  Fixture f;
  uint32_t sport = f.Open(0s, "sport");
  struct Case {
    const char* name;
    uint32_t id;
    const char* group;
    bool ok;
  };
  // Group names must match exactly: another group and a group that only starts alike are refused,
  // as are an unknown id and id 0.
  const Case cases[] = {
      {"own group", sport, "sport", true},
      {"another group", sport, "news", false},
      {"a group whose name starts alike", sport, "sport/hd", false},
      {"no such session", sport + 1, "sport", false},
      {"session 0", 0, "sport", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(f.table.FetchSegment(c.id, c.group, 12), c.ok) << c.name;
    EXPECT_EQ(f.table.ResumeSession(c.id, false, c.group).has_value(), c.ok) << c.name;
  }
  // A refused fetch leaves the session as it was; an accepted one records the segment.
  EXPECT_EQ(f.table.GetSession(sport)->Sequence(), 12);
  EXPECT_FALSE(f.table.FetchSegment(sport, "news", 40));
  EXPECT_EQ(f.table.GetSession(sport)->Sequence(), 12);
}

TEST(SessionTable, PurgeLetsOtherRequestsInBetweenBatches) {
  // A purge of a large table must not hold the lock for the whole pass: a reader polling the
  // size while it runs sees the table part-way purged. (A single pass under the lock only ever
  // shows the full or the empty table.) The race is retried a few times in case the reader
  // never got a turn during one purge.
  constexpr size_t kSessions = 60000;
  bool seen_between = false;
  for (int attempt = 0; attempt < 8 && !seen_between; ++attempt) {
    Fixture f(kSessions, kSessions);
    for (size_t i = 0; i < kSessions; i++) {
      // Spread over seconds so that ids never run short.
      auto r = f.table.NewSession(f.now + std::chrono::seconds(i / 1000), "10.0.0.1", 0s);
      ASSERT_TRUE(r.has_value()) << i;
    }
    std::atomic<bool> done{false};
    std::thread purge([&] {
      // One hour after every session's last access is far past each 24 s limit, so the purge
      // removes all of them.
      f.table.PurgeSessions(f.now + 1h);
      done = true;
    });
    // Polls Size from this thread while the purge runs. Any count strictly between 0 and the full
    // table shows that the lock was released mid-pass.
    while (!done) {
      size_t n = f.table.Size();
      if (n > 0 && n < kSessions) seen_between = true;
    }
    purge.join();
    EXPECT_EQ(f.table.Size(), 0u);
  }
  EXPECT_TRUE(seen_between);
}

}  // namespace
}  // namespace vexa::core::ott
