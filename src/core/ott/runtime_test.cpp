// The OTT manager's run time: starting and stopping channels on real (dummy) receivers, moving a
// running channel to another receiver, the process-wide settings and the memory guard.

#include <gtest/gtest.h>

#include <atomic>
#include <functional>

#include "base/testing/testing.h"
#include "channel/segment/duration.h"
#include "channel/storage/local/local_instance.h"
#include "core/ott/manage.h"
#include "core/ott/manager.h"
#include "core/ott/pause_duration.h"
#include "core/ott/testing_test.h"
#include "core/server/manager.h"
#include "transport/stream/output_writer.h"

namespace vexa::core::ott {
namespace {

using namespace std::chrono_literals;
using base::testing::LogCapture;
using testing::DummyReceiver;
using testing::Edit;
using testing::Feed;
using testing::MakeChannel;
using testing::ReceiverOf;

// Three dummy receivers, with "off" disabled. The manager is built but not started; each test
// starts only what it needs, and TearDown stops the manager before the receivers.
class ManagerRuntime : public ::testing::Test {
 protected:
  void SetUp() override {
    Config c;
    c.hlsaccess = testing::DefaultHls();
    c.receivers["live"] = DummyReceiver();
    c.receivers["spare"] = DummyReceiver();
    c.receivers["off"] = DummyReceiver(false);
    m = std::make_shared<Manager>(std::move(c));
  }
  void TearDown() override {
    m->Stop();
    m->StopReceivers();
  }

  std::shared_ptr<Manager> m;
};

// The settings are changed before StartReceivers, which reads them from a snapshot. The receiver
// map key becomes the receiver's id.
TEST_F(ManagerRuntime, StartReceiversAppliesSettingsAndNamesReceivers) {
  Edit(*m, [](Config& c) {
    c.hlsaccess->segment_duration = 5;
    c.hlsaccess->segment_playlist_count = 4;
    c.hlsaccess->pause_storage_duration = 7;
    c.storage_common_settings.emplace();
    c.storage_common_settings->disk_space_threshold_mb = 1234;
  });
  m->StartReceivers();
  EXPECT_EQ(channel::segment::GetSegmentDuration(), 5s);
  EXPECT_EQ(channel::GetSegmentPlaylistCount(), 4);
  EXPECT_EQ(GetPauseStorageDuration(), 7min);
  EXPECT_EQ(channel::storage::local::GetDiskSpaceThresholdMB(), 1234);
  EXPECT_EQ(ReceiverOf(*m, "live")->ReceiverID, "live");
  EXPECT_TRUE(ReceiverOf(*m, "live")->RunState().Running());
  EXPECT_FALSE(ReceiverOf(*m, "off")->RunState().Running());
  // Back to the defaults the other tests expect.
  channel::segment::InitializeSegmentDuration(3);
  channel::SetSegmentPlaylistCount(8);
}

// One case per startChannel refusal, in the order the checks run. None leaves the channel active.
TEST_F(ManagerRuntime, StartChannelFailuresLeaveNothingRunning) {
  m->StartReceivers();
  struct Case {
    const char* receiver;
    const char* error;
  } cases[] = {
      {"", "receiver is not defined"},
      {"nowhere", "receiver not found"},
      {"off", "receiver is disabled"},
  };
  m->InitializeChannels({});
  for (const Case& c : cases) {
    Status s = m->StartChannel("grp/x", MakeChannel(c.receiver));
    ASSERT_FALSE(s.ok()) << c.receiver;
    EXPECT_EQ(s.error().Text(), c.error);
    EXPECT_FALSE(m->IsChannelActive("grp/x")) << c.receiver;
  }
}

TEST_F(ManagerRuntime, ReceiverNeverStartedCannotTakeAChannel) {
  // The receiver is configured and enabled, but StartReceivers never ran.
  m->InitializeChannels({});
  // The receiver's own refusal is wrapped by channelInstance::start.
  Status s = m->StartChannel("grp/x", MakeChannel("live"));
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().Text(), "error in channel receiver: receiver is not started");
}

TEST_F(ManagerRuntime, StartUpLogsFailingChannelsAndStartsTheOthers) {
  // Channels are visited in key order here: failures come first, between and last, and each
  // kind of failure is logged with its channel's key.
  Edit(*m, [&](Config& c) { c.channels["a/1"] = MakeChannel("nowhere"); });
  Edit(*m, [&](Config& c) { c.channels["b/1"] = MakeChannel("live"); });
  Edit(*m, [&](Config& c) { c.channels["c/1"] = MakeChannel("off"); });
  Edit(*m, [&](Config& c) { c.channels["d/1"] = MakeChannel("spare"); });
  // Disabled, so never tried: not active and nothing logged for it.
  Edit(*m, [&](Config& c) { c.channels["e/1"] = MakeChannel("live", false); });
  Edit(*m, [&](Config& c) { c.channels["f/1"] = MakeChannel(""); });
  m->StartReceivers();
  LogCapture logs(true);
  m->InitializeChannels({});
  EXPECT_TRUE(logs.Has("[a/1] receiver not found")) << logs.All();
  EXPECT_TRUE(logs.Has("[c/1] receiver is disabled")) << logs.All();
  EXPECT_TRUE(logs.Has("[f/1] receiver is not defined")) << logs.All();
  EXPECT_FALSE(m->IsChannelActive("a/1"));
  EXPECT_TRUE(m->IsChannelActive("b/1"));
  EXPECT_FALSE(m->IsChannelActive("c/1"));
  EXPECT_TRUE(m->IsChannelActive("d/1"));
  EXPECT_FALSE(m->IsChannelActive("e/1"));
  EXPECT_FALSE(m->IsChannelActive("f/1"));
}

// While running, the receiver writes into the channel's segmenter and not a discarding sink. After
// the stop the variant is gone, the sink is a discard again, and the receiver keeps running.
TEST_F(ManagerRuntime, RunningChannelFeedsItsVariantUntilStopped) {
  Edit(*m, [&](Config& c) { c.channels["grp/hd"] = MakeChannel("live"); });
  m->StartReceivers();
  m->InitializeChannels({});
  std::shared_ptr<channelInstance> inst = m->ActiveChannel("grp/hd");
  ASSERT_TRUE(inst);
  ASSERT_TRUE(inst->variant);
  // The variant's path is the channel key, and an empty index defaulted to "index".
  EXPECT_EQ(inst->variant->Path(), "grp/hd");
  EXPECT_EQ(inst->config.index, "index");
  // The receiver's sink is the channel's segmenter.
  auto sink = ReceiverOf(*m, "live")->RunState().Output()->Get();
  EXPECT_EQ(dynamic_cast<transport::stream::Discard*>(sink.get()), nullptr);

  m->StopChannel("grp/hd");
  EXPECT_FALSE(m->IsChannelActive("grp/hd"));
  EXPECT_FALSE(inst->variant);
  // Detached; the receiver itself keeps running.
  sink = ReceiverOf(*m, "live")->RunState().Output()->Get();
  EXPECT_NE(dynamic_cast<transport::stream::Discard*>(sink.get()), nullptr);
  EXPECT_TRUE(ReceiverOf(*m, "live")->RunState().Running());
}

TEST_F(ManagerRuntime, ChangingTheReceiverKeepsTheVariantAndItsNumbering) {
  Edit(*m, [&](Config& c) { c.channels["grp/hd"] = MakeChannel("live"); });
  m->StartReceivers();
  Edit(*m,
       [](Config& c) { c.receivers["never"] = DummyReceiver(); });  // configured after the receivers started
  m->InitializeChannels({});
  std::shared_ptr<channelInstance> inst = m->ActiveChannel("grp/hd");
  ASSERT_TRUE(inst);
  std::shared_ptr<channel::Variant> variant = inst->variant;
  // Three segments fed before the move; the next one after it carries sequence 3.
  Feed(*variant, 3);

  // The move keeps the variant, takes the new id into config, and leaves the old receiver writing
  // to a discard sink.
  ASSERT_TRUE(inst->changeReceiver("spare", ReceiverOf(*m, "spare")).ok());
  EXPECT_EQ(inst->variant, variant);
  EXPECT_EQ(inst->config.receiver, "spare");
  EXPECT_EQ(variant->CreateSegment()->Sequence, 3);
  auto old_sink = ReceiverOf(*m, "live")->RunState().Output()->Get();
  EXPECT_NE(dynamic_cast<transport::stream::Discard*>(old_sink.get()), nullptr);
  auto new_sink = ReceiverOf(*m, "spare")->RunState().Output()->Get();
  EXPECT_EQ(dynamic_cast<transport::stream::Discard*>(new_sink.get()), nullptr);

  // A failed move keeps the configured id "spare".
  Status s = inst->changeReceiver("never", ReceiverOf(*m, "never"));
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().Text(), "error in channel receiver: receiver is not started");
  EXPECT_EQ(inst->config.receiver, "spare");
}

// The instance is never started; only the comparison runs. Storage "s" is set so clearing it
// counts as a storage change. Each case edits a copy of the running configuration.
TEST(ChannelInstance, OnlyReceiverChangedComparesTheRunningSettings) {
  channelInstance inst;
  inst.config = MakeChannel("a");
  inst.config.storage = "s";
  struct Case {
    const char* name;
    void (*edit)(Channel&);
    bool only_receiver;
  } cases[] = {
      {"receiver only", [](Channel& c) { c.receiver = "b"; }, true},
      {"same receiver", [](Channel&) {}, false},
      {"receiver and name",
       [](Channel& c) {
         c.receiver = "b";
         c.name = "Other";
       },
       false},
      {"receiver and storage",
       [](Channel& c) {
         c.receiver = "b";
         c.storage = "";
       },
       false},
      {"receiver and duration",
       [](Channel& c) {
         c.receiver = "b";
         c.duration = 6;
       },
       false},
      {"receiver and authorizer",
       [](Channel& c) {
         c.receiver = "b";
         c.authorizer = "x";
       },
       false},
      {"receiver and enable",
       [](Channel& c) {
         c.receiver = "b";
         c.enable = false;
       },
       false},
      {"receiver and media access",
       [](Channel& c) {
         c.receiver = "b";
         c.media_access = "m";
       },
       false},
      {"receiver and vod access",
       [](Channel& c) {
         c.receiver = "b";
         c.vod_access = "v";
       },
       false},
      {"backups only",
       [](Channel& c) {
         c.backups = {"b", "c"};
       },
       true},
      {"failover time only", [](Channel& c) { c.failover_after = 5; }, true},
      {"failback time only", [](Channel& c) { c.failback_after = 60; }, true},
      {"backups and name",
       [](Channel& c) {
         c.backups = {"b"};
         c.name = "Other";
       },
       false},
      {"receiver, address and logo",
       [](Channel& c) {
         c.receiver = "b";
         c.address = "udp://x";
         c.tvg_logo = "l";
         c.index = "i";
       },
       true},
  };
  for (const Case& c : cases) {
    Channel next = inst.config;
    c.edit(next);
    EXPECT_EQ(inst.IsOnlyReceiverChanged(next), c.only_receiver) << c.name;
  }
}

// Channel with its own hours, one inheriting the storage's, one naming an unknown storage, one
// with none.
TEST_F(ManagerRuntime, ArchiveDepthComesFromTheChannelOrItsStorage) {
  auto storage = std::make_shared<channel::storage::Storage>();
  storage->duration = 24;
  Edit(*m, [&](Config& c) { c.storages["arch"] = storage; });
  Channel own = MakeChannel("live");
  own.storage = "arch";
  own.duration = 6;
  Channel inherited = own;
  inherited.duration = 0;
  Channel missing = own;
  missing.storage = "gone";
  Channel none = own;
  none.storage = "";
  EXPECT_EQ(m->storageDepth(own), 6h);
  EXPECT_EQ(m->storageDepth(inherited), 24h);
  EXPECT_EQ(m->storageDepth(missing), 0s);
  EXPECT_EQ(m->storageDepth(none), 0s);
}

// Cases run in order and accepted ones take effect, so the last accepted count, 15, is still set.
// The process-wide defaults are restored afterwards.
TEST_F(ManagerRuntime, SettingsAreValidatedBeforeTheyApply) {
  struct Case {
    const char* name;
    std::function<Status()> update;
    const char* error;  // nullptr: accepted
  } cases[] = {
      {"duration 1", [&] { return m->UpdateSegmentDuration(1); },
       "segment duration must be between 2 and 30 seconds"},
      {"duration 31", [&] { return m->UpdateSegmentDuration(31); },
       "segment duration must be between 2 and 30 seconds"},
      {"duration 2", [&] { return m->UpdateSegmentDuration(2); }, nullptr},
      {"duration 30", [&] { return m->UpdateSegmentDuration(30); }, nullptr},
      {"count 2", [&] { return m->UpdateSegmentPlaylistCount(2); },
       "segment Playlist count must be between 3 and 15"},
      {"count 16", [&] { return m->UpdateSegmentPlaylistCount(16); },
       "segment Playlist count must be between 3 and 15"},
      {"count 3", [&] { return m->UpdateSegmentPlaylistCount(3); }, nullptr},
      {"count 15", [&] { return m->UpdateSegmentPlaylistCount(15); }, nullptr},
      {"pause 0", [&] { return m->UpdatePauseStorageDuration(0); },
       "pause storage duration must be more than 1 minute"},
      {"pause -5", [&] { return m->UpdatePauseStorageDuration(-5); },
       "pause storage duration must be more than 1 minute"},
  };
  for (const Case& c : cases) {
    Status s = c.update();
    if (c.error == nullptr) {
      EXPECT_TRUE(s.ok()) << c.name;
    } else {
      ASSERT_FALSE(s.ok()) << c.name;
      EXPECT_EQ(s.error().Text(), c.error) << c.name;
    }
  }
  EXPECT_EQ(channel::GetSegmentPlaylistCount(), 15);
  channel::segment::InitializeSegmentDuration(3);
  channel::SetSegmentPlaylistCount(8);
}

// A session made under a 30-minute pause duration drops to 1 minute when the setting is lowered;
// the default is restored at the end.
TEST_F(ManagerRuntime, LoweringThePauseDurationShortensExistingSessions) {
  InitializePauseStorageDuration(30);
  auto created = m->Sessions()->NewSession(std::chrono::system_clock::now(), "192.0.2.1", 2h);
  ASSERT_TRUE(created);
  EXPECT_EQ(created->second.ExpiredAfter, 30min);
  ASSERT_TRUE(m->UpdatePauseStorageDuration(1).ok());
  EXPECT_EQ(m->Sessions()->GetSession(created->first)->ExpiredAfter, 1min);
  InitializePauseStorageDuration(30);
}

// The memory reader is replaced per case. Refusals log a line; acceptances log nothing mentioning
// memory. Exactly the threshold is refused.
TEST_F(ManagerRuntime, MemoryGuardRefusesBelowFiveHundredMebibytes) {
  struct Case {
    const char* name;
    Result<uint64_t> available;
    bool enough;
    const char* line;
  } cases[] = {
      {"600 MiB", uint64_t(600) << 20, true, nullptr},
      {"just above", kMinAvailableMemory + 1, true, nullptr},
      {"exactly the threshold", kMinAvailableMemory, false, "Not enough memory for..."},
      {"400 MiB", uint64_t(400) << 20, false, "Not enough memory for..."},
      {"unreadable", Error("meminfo: no such file"), false,
       "Error getting available memory: meminfo: no such file"},
  };
  for (const Case& c : cases) {
    m->SetMemoryReader([&c] { return c.available; });
    LogCapture logs(true);
    EXPECT_EQ(m->IsEnoughMemoryFor(), c.enough) << c.name;
    if (c.line) {
      EXPECT_TRUE(logs.Has(c.line)) << c.name << ": " << logs.All();
    } else {
      EXPECT_FALSE(logs.Has("memory")) << c.name;
    }
  }
  // No viewer session while memory is short.
  m->SetMemoryReader([] { return Result<uint64_t>(uint64_t(100) << 20); });
  LogCapture logs(true);
  EXPECT_FALSE(m->Sessions()->NewSession(std::chrono::system_clock::now(), "192.0.2.1", 0s));
}

// An unknown authorizer id denies; a default record allows.
TEST_F(ManagerRuntime, UnknownAuthorizerDenies) {
  authorizer::Request req;
  req.ip = *authorizer::Addr::Parse("192.0.2.1");
  EXPECT_EQ(m->Authorize(req, "missing"), authorizer::Action::deny);
  Edit(*m, [&](Config& c) { c.authorizers["open"] = authorizer::Auth{}; });
  EXPECT_EQ(m->Authorize(req, "open"), authorizer::Action::allow);
}

// From b/1, a/1 is another channel on "live". From a/1 only itself uses it, and an empty id never
// matches.
TEST_F(ManagerRuntime, FindsOtherChannelsOnAReceiver) {
  Edit(*m, [&](Config& c) { c.channels["a/1"] = MakeChannel("live"); });
  Edit(*m, [&](Config& c) { c.channels["b/1"] = MakeChannel("spare"); });
  EXPECT_TRUE(m->FindChannelReceiverExceptId("b/1", "live"));
  EXPECT_FALSE(m->FindChannelReceiverExceptId("a/1", "live"));
  EXPECT_FALSE(m->FindChannelReceiverExceptId("a/1", ""));
}

}  // namespace
}  // namespace vexa::core::ott

namespace vexa::core::ott {
namespace {

// A change of the configuration of a running manager brings the running channels in line.
TEST_F(ManagerRuntime, ChangesReconcileTheRunningChannels) {
  // Port 0 lets the system choose a free port. The restart hook counts web-app rebuilds, and Start
  // without an apply function leaves changes to ApplyInMemory.
  server::Manager servers(std::make_shared<server::Server>(), std::make_shared<server::Server>());
  servers.Ott()->serve = "ott";
  servers.Ott()->listen = "127.0.0.1:0";
  std::atomic<int> rebuilds{0};
  servers.Ott()->SetRestart([&rebuilds] { ++rebuilds; });
  m->StartReceivers();
  m->Start(servers);

  struct Step {
    const char* name;
    std::function<Result<bool>(Config&)> edit;
    std::string error;     // the change's refusal, if any
    bool running;          // "grp/hd" runs afterwards
    const char* receiver;  // ... fed by this receiver
    bool same_instance;    // ... as the same instance as before the step
    int rebuilds;          // ott server rebuilds so far
  };
  // Edits "grp/hd", creating it if absent, and always reports a change.
  auto set = [](std::function<void(Channel&)> f) {
    return [f](Config& c) -> Result<bool> {
      f(c.channels["grp/hd"]);
      return true;
    };
  };
  // Rebuild count traced: start 1. The receiver move keeps 1; tvg_id 2; the no-op and refused
  // edits keep 2. Rename 3, disable 4, enable 5, removal 6. A stop and start in one reconcile give
  // one rebuild.
  const Step steps[] = {
      {"a new enabled channel starts", set([](Channel& ch) { ch = MakeChannel("live"); }), "", true, "live",
       false, 1},
      {"a new receiver only moves it", set([](Channel& ch) { ch.receiver = "spare"; }), "", true, "spare",
       true, 1},
      {"the programme-guide id alone restarts it", set([](Channel& ch) { ch.tvg_id = 7; }), "", true, "spare",
       false, 2},
      {"an edit that changes nothing", [](Config&) -> Result<bool> { return false; }, "", true, "spare", true,
       2},
      {"a refused edit", [](Config&) -> Result<bool> { return Error("no such group"); }, "no such group",
       true, "spare", true, 2},
      {"another name restarts it", set([](Channel& ch) { ch.name = "Renamed"; }), "", true, "spare", false,
       3},
      {"disabled, it stops", set([](Channel& ch) { ch.enable = false; }), "", false, "", false, 4},
      {"enabled again, it starts", set([](Channel& ch) { ch.enable = true; }), "", true, "spare", false, 5},
      {"removed, it stops",
       [](Config& c) -> Result<bool> {
         c.channels.erase("grp/hd");
         return true;
       },
       "", false, "", false, 6},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.name);
    std::shared_ptr<channelInstance> before = m->ActiveChannel("grp/hd");
    Status st = m->Change(s.edit);
    if (s.error.empty()) {
      ASSERT_TRUE(st.ok()) << st.error().Text();
    } else {
      ASSERT_FALSE(st.ok());
      EXPECT_EQ(st.error().Text(), s.error);
    }
    std::shared_ptr<channelInstance> now = m->ActiveChannel("grp/hd");
    ASSERT_EQ(now != nullptr, s.running);
    if (now) {
      EXPECT_EQ(now->config.receiver, s.receiver);
      EXPECT_EQ(now == before, s.same_instance);
      // The receiver named for the step feeds the channel, so its sink is not a discard.
      auto sink = ReceiverOf(*m, s.receiver)->RunState().Output()->Get();
      EXPECT_EQ(dynamic_cast<transport::stream::Discard*>(sink.get()), nullptr) << "the receiver feeds it";
    }
    EXPECT_EQ(rebuilds.load(), s.rebuilds);
  }
  servers.Stop();
}

// A service without backups runs no failover pass at all. A running channel that gains backups
// arms it, through a management change as through a change of the configuration, and the pass
// disarms itself once no running channel has any.
TEST_F(ManagerRuntime, TheFailoverTickRunsOnlyWhileAChannelHasBackups) {
  // Same server setup as above, with a restart hook that does nothing.
  server::Manager servers(std::make_shared<server::Server>(), std::make_shared<server::Server>());
  servers.Ott()->serve = "ott";
  servers.Ott()->listen = "127.0.0.1:0";
  servers.Ott()->SetRestart([] {});
  m->StartReceivers();
  m->Start(servers);
  auto set = [](std::function<void(Channel&)> f) {
    return [f](Config& c) -> Result<bool> {
      f(c.channels["grp/hd"]);
      return true;
    };
  };
  ASSERT_TRUE(m->Change(set([](Channel& ch) { ch = MakeChannel("live"); })).ok());
  ASSERT_TRUE(m->IsChannelActive("grp/hd"));
  // A running channel without backups arms nothing.
  EXPECT_FALSE(m->FailoverTickArmed());

  // A management change gives the running channel a backup.
  server::web::Status managed = m->Manage([](Tx& tx) -> server::web::Status {
    Channel next = tx.Next().channels.at("grp/hd");
    next.backups = {"spare"};
    tx.Next().channels["grp/hd"] = next;
    if (Status s = tx.SetInputs("grp/hd", next); !s.ok()) return server::web::HttpError(500);
    return server::web::Ok();
  });
  ASSERT_TRUE(managed.ok());
  EXPECT_TRUE(m->FailoverTickArmed());
  const uint64_t passes = m->FailoverPasses();
  // Two more passes run and the tick is still armed.
  ASSERT_TRUE(base::testing::WaitFor([&] { return m->FailoverPasses() >= passes + 2; }));
  EXPECT_TRUE(m->FailoverTickArmed()) << "the pass stopped while a channel has backups";

  // Without backups, the next pass disarms itself.
  ASSERT_TRUE(m->Change(set([](Channel& ch) { ch.backups.clear(); })).ok());
  ASSERT_TRUE(base::testing::WaitFor([&] { return !m->FailoverTickArmed(); }));
  const uint64_t ended = m->FailoverPasses();

  // A change of the configuration arms it again, and so does a start with backups.
  ASSERT_TRUE(m->Change(set([](Channel& ch) { ch.backups = {"spare"}; })).ok());
  EXPECT_TRUE(m->FailoverTickArmed());
  ASSERT_TRUE(base::testing::WaitFor([&] { return m->FailoverPasses() > ended; }));
  // A disabled channel is stopped, so no running channel has backups and the pass disarms.
  // Enabling it starts it again, and startChannel arms the tick.
  ASSERT_TRUE(m->Change(set([](Channel& ch) { ch.enable = false; })).ok());
  ASSERT_TRUE(base::testing::WaitFor([&] { return !m->FailoverTickArmed(); }));
  ASSERT_TRUE(m->Change(set([](Channel& ch) { ch.enable = true; })).ok());
  ASSERT_TRUE(m->IsChannelActive("grp/hd"));
  EXPECT_TRUE(m->FailoverTickArmed());

  // Stop leaves the tick disarmed.
  m->Stop();
  EXPECT_FALSE(m->FailoverTickArmed());
  servers.Stop();
}

}  // namespace
}  // namespace vexa::core::ott
