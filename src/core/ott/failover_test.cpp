// Source failover: the judge's decisions on scripted receiver readings with its own clock, and
// the manager's supervisor switching a running channel between real (dummy) receivers whose byte
// counters the test moves.

#include "core/ott/failover.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "base/events/events.h"
#include "base/testing/testing.h"
#include "core/ott/manager.h"
#include "core/ott/testing_test.h"
#include "core/segmon/segmon.h"
#include "transport/stream/output_writer.h"

namespace vexa::core::ott {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Ms = std::chrono::milliseconds;

// A receiver's behaviour over the script: whether it sends at a time (ms since the start),
// whether it runs, whether its input calls its source up.
struct Source {
  // By default a source sends at every tick, runs, and reports its source up.
  std::function<bool(int64_t)> sends = [](int64_t) { return true; };
  bool running = true;
  bool up = true;
};

// The receiver still runs and is up, but its count never moves, so the judge never finds it
// healthy.
std::function<bool(int64_t)> Never() {
  return [](int64_t) { return false; };
}
// Sends except in [from, to).
std::function<bool(int64_t)> SilentBetween(int64_t from, int64_t to) {
  // The range is half-open: SilentBetween(2000, 4500) sends at 1750 and again at 4500, leaving a
  // 2750 ms gap.
  return [from, to](int64_t t) { return t < from || t >= to; };
}
// Sends only in [from, to).
std::function<bool(int64_t)> SendsBetween(int64_t from, int64_t to) {
  return [from, to](int64_t t) { return t >= from && t < to; };
}

// One switch the judge asked for, with the tick time in ms at which it was made.
struct Made {
  int64_t at;  // ms
  std::string from, to, reason;
};

// Runs the judge over `length` ms in ticks of kFailoverTick, every switch made at once.
std::vector<Made> Judge(const FailoverPlan& plan, std::map<std::string, Source> sources, int64_t length) {
  // A zero time point serves as the start, since only differences matter to the judge.
  const Clock::time_point start{};
  FailoverState judge(plan, plan.primary, start);
  std::map<std::string, int64_t> bytes;
  std::vector<Made> made;
  for (int64_t t = 0; t <= length; t += kFailoverTick.count()) {
    std::map<std::string, SourceReading> readings;
    for (auto& [id, src] : sources) {
      // A source that does not run never adds bytes. Any change counts as a move; the amount does
      // not matter.
      if (src.running && src.sends(t)) bytes[id] += 1316;
      readings[id] = SourceReading{.running = src.running, .up = src.up, .bytes = bytes[id]};
    }
    const Clock::time_point now = start + Ms(t);
    // Each switch is reported through Switched at the same tick, so the next Observe judges from
    // the new active source.
    if (auto sw = judge.Observe(now, readings)) {
      made.push_back({t, sw->from, sw->to, sw->reason});
      judge.Switched(sw->to, now);
    }
  }
  return made;
}

// The primary is always "p", with a 3 s failover and a 6 s failback unless other times are given.
FailoverPlan Plan(std::vector<std::string> backups, int failover = 3, int failback = 6) {
  return FailoverPlan{.primary = "p",
                      .backups = std::move(backups),
                      .failover_after = std::chrono::seconds(failover),
                      .failback_after = std::chrono::seconds(failback)};
}

TEST(FailoverJudge, SwitchesOnlyWhenAndWhereItShould) {
  // In the first case the primary last moves at 1750 and again at 4500. That 2750 ms gap is under
  // the 3000 ms failover time, so there is no switch. In the second case the primary last moves at
  // 1750 and goes silent at 1750 + 3000 = 4750.
  struct Case {
    const char* name;
    // In the block case b1 moves at 3750 and 7500. At 4750 its last move is 1000 ms old, which is
    // not under its 1000 ms slack, so the switch waits until 7500. By then the learned rhythm of
    // 3750 ms gives b1 a slack of 4000 ms.
    FailoverPlan plan;
    // In the outage case the primary's 5750 ms gap from 1750 to 7500 exceeds kMaxRhythm and is not
    // learned, so the primary goes silent at 11750 + 3000 = 14750. Had the gap been learned, a
    // 6000 ms slack would have moved the switch to 19750.
    std::map<std::string, Source> sources;
    // In the restarted-hold case the primary stops at 11000, turns unhealthy at 11750 and resumes
    // at 13000. Its 6 s hold therefore ends at 19000 rather than 14000.
    int64_t length;
    // `at` is the earliest time (ms) the switch may come; it must come soon after.
    std::vector<Made> want;
  } cases[] = {
      {"a gap shorter than the failover time stays",
       Plan({"b1"}),
       {{"p", {.sends = SilentBetween(2000, 4500)}}, {"b1", {}}},
       10000,
       {}},
      {"silence longer than the failover time goes to the first backup",
       Plan({"b1", "b2"}),
       {{"p", {.sends = SilentBetween(2000, 100000)}}, {"b1", {}}, {"b2", {}}},
       10000,
       {{4750, "p", "b1", "no media for 3 s"}}},
      {"a backup that sends nothing is skipped",
       Plan({"b1", "b2"}),
       {{"p", {.sends = SilentBetween(2000, 100000)}}, {"b1", {.sends = Never()}}, {"b2", {}}},
       10000,
       {{4750, "p", "b2", "no media for 3 s"}}},
      {"a backup whose input calls its source down is skipped",
       Plan({"b1", "b2"}),
       {{"p", {.sends = SilentBetween(2000, 100000)}}, {"b1", {.up = false}}, {"b2", {}}},
       10000,
       {{4750, "p", "b2", "no media for 3 s"}}},
      {"a backup that does not run is skipped",
       Plan({"b1", "b2"}),
       {{"p", {.sends = SilentBetween(2000, 100000)}}, {"b1", {.running = false}}, {"b2", {}}},
       10000,
       {{4750, "p", "b2", "no media for 3 s"}}},
      {"no healthy backup stays until one comes",
       Plan({"b1"}),
       {{"p", {.sends = SilentBetween(2000, 100000)}}, {"b1", {.sends = SendsBetween(9000, 100000)}}},
       12000,
       {{9000, "p", "b1", "no media for 3 s"}}},
      {"the failover time is the channel's",
       Plan({"b1"}, 5),
       {{"p", {.sends = SilentBetween(2000, 100000)}}, {"b1", {}}},
       10000,
       {{6750, "p", "b1", "no media for 5 s"}}},
      {"back to the primary once it ran cleanly for the hold",
       Plan({"b1"}, 3, 6),
       {{"p", {.sends = SilentBetween(2000, 8000)}}, {"b1", {}}},
       20000,
       {{4750, "p", "b1", "no media for 3 s"}, {14000, "b1", "p", "primary back for 6 s"}}},
      {"a new drop of the primary restarts the hold",
       Plan({"b1"}, 3, 6),
       {{"p", {.sends = [](int64_t t) { return t < 2000 || (t >= 8000 && t < 11000) || t >= 13000; }}},
        {"b1", {}}},
       25000,
       {{4750, "p", "b1", "no media for 3 s"}, {19000, "b1", "p", "primary back for 6 s"}}},
      {"a failing backup hands over to the next backup",
       Plan({"b1", "b2"}, 3, 60),
       {{"p", {.sends = [](int64_t t) { return t < 2000 || t >= 9000; }}},
        {"b1", {.sends = SendsBetween(0, 7000)}},
        {"b2", {}}},
       15000,
       {{4750, "p", "b1", "no media for 3 s"}, {9750, "b1", "b2", "no media for 3 s"}}},
      {"the last backup failing wraps round past a dead primary",
       Plan({"b1", "b2"}, 3, 60),
       {{"p", {.sends = SilentBetween(2000, 100000)}},
        {"b1", {.sends = [](int64_t t) { return t < 4000 || t >= 10000; }}},
        {"b2", {.sends = SendsBetween(0, 9000)}}},
       15000,
       {{4750, "p", "b2", "no media for 3 s"}, {11750, "b2", "b1", "no media for 3 s"}}},
      {"a backup that delivers in blocks is judged by its own rhythm",
       Plan({"b1"}, 3, 60),
       {{"p", {.sends = SilentBetween(2000, 9000)}},
        {"b1", {.sends = [](int64_t t) { return t % 3750 == 0; }}}},
       30000,
       {{7500, "p", "b1", "no media for 3 s"}}},
      {"an outage is not taken for a rhythm",
       Plan({"b1"}, 3, 60),
       {{"p", {.sends = [](int64_t t) { return t < 2000 || (t >= 7500 && t < 12000); }}},
        {"b1", {.sends = SendsBetween(13000, 100000)}}},
       25000,
       {{14750, "p", "b1", "no media for 3 s"}}},
  };
  // In the wrap case b1's last move at 3750 is stale at 4750, so b2 takes over. b2 last moves at
  // 8750 and goes silent at 11750; the search past it skips the dead p and lands on b1.
  for (const Case& c : cases) {
    std::vector<Made> got = Judge(c.plan, c.sources, c.length);
    ASSERT_EQ(got.size(), c.want.size()) << c.name;
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].from, c.want[i].from) << c.name << " #" << i;
      EXPECT_EQ(got[i].to, c.want[i].to) << c.name << " #" << i;
      EXPECT_EQ(got[i].reason, c.want[i].reason) << c.name << " #" << i;
      // A switch must land between its earliest time and one tick later.
      EXPECT_GE(got[i].at, c.want[i].at) << c.name << " #" << i;
      EXPECT_LE(got[i].at, c.want[i].at + kFailoverTick.count()) << c.name << " #" << i;
    }
  }
}

TEST(FailoverJudge, PlanFillsInTheDefaultTimes) {
  Channel ch = testing::MakeChannel("p");
  ch.backups = {"b"};
  // The channel as made gets the default times of 3 s and 30 s; times that are set pass through as
  // seconds.
  FailoverPlan plan = PlanOf(ch);
  EXPECT_EQ(plan.failover_after, 3s);
  EXPECT_EQ(plan.failback_after, 30s);
  ch.failover_after = 7;
  ch.failback_after = 9;
  plan = PlanOf(ch);
  EXPECT_EQ(plan.failover_after, 7s);
  EXPECT_EQ(plan.failback_after, 9s);
  EXPECT_EQ(plan.backups, std::vector<std::string>{"b"});
}

// The supervisor on a running manager: dummy receivers run and call their sources up; the test
// moves their byte counters, the readings the supervisor takes of a real input.
class Supervisor : public ::testing::Test {
 protected:
  // Two dummy receivers feed fo/hd: fo-main as its receiver and fo-spare as its one backup. The
  // channel has a failback time of 6 s and the default failover time.
  void SetUp() override {
    Config c;
    c.hlsaccess = testing::DefaultHls();
    c.receivers["fo-main"] = testing::DummyReceiver();
    c.receivers["fo-spare"] = testing::DummyReceiver();
    Channel ch = testing::MakeChannel("fo-main");
    ch.backups = {"fo-spare"};
    ch.failback_after = 6;
    c.channels["fo/hd"] = ch;
    m = std::make_shared<Manager>(std::move(c));
    m->StartReceivers();
    m->InitializeChannels({});
  }
  void TearDown() override {
    m->Stop();
    m->StopReceivers();
  }
  // One tick at `ms` after the start, with `sending` receivers moving their counters first.
  void Tick(int64_t ms, std::vector<std::string> sending) {
    // These are the counters the supervisor reads for a real input. Receivers not listed keep
    // their counts and so read as silent.
    for (const std::string& id : sending) segmon::ProcessMonitor().CounterFor(id)->bytes += 1316;
    m->FailoverTick(start + Ms(ms));
  }
  std::shared_ptr<transport::stream::OutputWriterSink> SinkOf(const std::string& id) {
    return testing::ReceiverOf(*m, id)->RunState().Output()->Get();
  }

  // Tick times are offsets from this point, taken when the fixture is built.
  Clock::time_point start = Clock::now();
  std::shared_ptr<Manager> m;
};

TEST_F(Supervisor, SwitchesTheRunningChannelAndBackAndRecordsIt) {
  base::testing::LogCapture logs;
  std::shared_ptr<channelInstance> inst = m->ActiveChannel("fo/hd");
  ASSERT_TRUE(inst);
  std::shared_ptr<channel::Variant> variant = inst->variant;
  testing::Feed(*variant, 2);
  EXPECT_EQ(inst->ActiveReceiver(), "fo-main");

  int64_t t = 0;
  // Only fo-spare moves for the first 3 s, so the primary stays in use through the tick at 2750
  // and loses it at the tick at 3000.
  for (; t < 3000; t += 250) Tick(t, {"fo-spare"});  // the primary says nothing
  EXPECT_EQ(inst->ActiveReceiver(), "fo-main");
  Tick(t, {"fo-spare"});
  t += 250;
  EXPECT_EQ(inst->ActiveReceiver(), "fo-spare");
  EXPECT_EQ(inst->config.receiver, "fo-main");  // the configuration keeps its primary
  // The switch keeps the channel's variant. The sequence 2 after two fed segments shows that its
  // numbering goes on.
  EXPECT_EQ(inst->variant, variant);
  EXPECT_EQ(variant->CreateSegment()->Sequence, 2);
  EXPECT_EQ(inst->switches.load(), 1u);
  // The source no longer in use has a Discard sink as its output; the active one does not.
  EXPECT_NE(dynamic_cast<transport::stream::Discard*>(SinkOf("fo-main").get()), nullptr);
  EXPECT_EQ(dynamic_cast<transport::stream::Discard*>(SinkOf("fo-spare").get()), nullptr);
  EXPECT_TRUE(logs.Has("[fo/hd] source switched from fo-main to fo-spare: no media for 3 s"));

  // The primary comes back; the switch back waits for the hold.
  const int64_t back = t;
  // fo-main moves again from back, so its 6 s hold ends at back + 6000. This loop stops one tick
  // short, so fo-spare stays, and the ticks that follow bring the switch back.
  for (; t < back + 6000; t += 250) Tick(t, {"fo-main", "fo-spare"});
  EXPECT_EQ(inst->ActiveReceiver(), "fo-spare");
  for (int i = 0; i < 3; ++i, t += 250) Tick(t, {"fo-main", "fo-spare"});
  EXPECT_EQ(inst->ActiveReceiver(), "fo-main");
  EXPECT_EQ(inst->switches.load(), 2u);
  EXPECT_TRUE(logs.Has("[fo/hd] source switched from fo-spare to fo-main: primary back for 6 s"));
  EXPECT_EQ(dynamic_cast<transport::stream::Discard*>(SinkOf("fo-main").get()), nullptr);

  std::vector<std::string> details;
  // Each switch also lands in the process timeline as a kSourceSwitched event, in the order made.
  for (const auto& e : base::events::Timeline::Process().Read("fo/hd").events)
    if (e.kind == base::events::Kind::kSourceSwitched) details.push_back(e.details);
  EXPECT_EQ(details, (std::vector<std::string>{"from fo-main to fo-spare: no media for 3 s",
                                               "from fo-spare to fo-main: primary back for 6 s"}));
}

TEST_F(Supervisor, AManagementChangeStartsTheJudgeAfresh) {
  std::shared_ptr<channelInstance> inst = m->ActiveChannel("fo/hd");
  ASSERT_TRUE(inst);
  int64_t t = 0;
  // The switch to fo-spare comes at 3000, and the loop runs on to 3500, so back is 3750.
  for (; t <= 3500; t += 250) Tick(t, {"fo-spare"});
  ASSERT_EQ(inst->ActiveReceiver(), "fo-spare");
  // The primary is back from here; 4 s into its hold the failback time is changed.
  const int64_t back = t;
  for (; t < back + 4000; t += 250) Tick(t, {"fo-main", "fo-spare"});
  // Four seconds into fo-main's hold the failback time drops to 5 s. The instance and its active
  // receiver stay as they are.
  testing::Edit(*m, [](Config& c) { c.channels["fo/hd"].failback_after = 5; });
  EXPECT_EQ(m->ActiveChannel("fo/hd"), inst);     // no restart
  EXPECT_EQ(inst->ActiveReceiver(), "fo-spare");  // still an input of the channel: not moved
  const int64_t changed = t;
  for (; t < changed + 4500; t += 250) Tick(t, {"fo-main", "fo-spare"});
  // Had the hold carried over, 5 s from back would have ended near 8750. Still being on fo-spare
  // 4.5 s after the change shows the judge started afresh.
  EXPECT_EQ(inst->ActiveReceiver(), "fo-spare") << "the hold before the change counted";
  for (; t < changed + 7000; t += 250) Tick(t, {"fo-main", "fo-spare"});
  EXPECT_EQ(inst->ActiveReceiver(), "fo-main");
}

TEST_F(Supervisor, AChangeThatDropsTheActiveBackupMovesTheChannelToItsReceiver) {
  std::shared_ptr<channelInstance> inst = m->ActiveChannel("fo/hd");
  ASSERT_TRUE(inst);
  for (int64_t t = 0; t <= 3500; t += 250) Tick(t, {"fo-spare"});
  ASSERT_EQ(inst->ActiveReceiver(), "fo-spare");
  // Clearing the backups leaves fo-spare outside the channel's inputs, so the channel moves back
  // to fo-main without a restart.
  testing::Edit(*m, [](Config& c) { c.channels["fo/hd"].backups.clear(); });
  EXPECT_EQ(m->ActiveChannel("fo/hd"), inst);
  EXPECT_EQ(inst->ActiveReceiver(), "fo-main");
  EXPECT_EQ(dynamic_cast<transport::stream::Discard*>(SinkOf("fo-main").get()), nullptr);
  EXPECT_NE(dynamic_cast<transport::stream::Discard*>(SinkOf("fo-spare").get()), nullptr);
  // Without backups the channel is no longer judged.
  for (int64_t t = 4000; t <= 9000; t += 250) Tick(t, {"fo-spare"});
  EXPECT_EQ(inst->ActiveReceiver(), "fo-main");
}

}  // namespace
}  // namespace vexa::core::ott
