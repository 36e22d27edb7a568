// The receiver routes and the HLS settings route on a real api server with the real
// authentication middleware, against a manager whose changes are written to a file.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "base/json.h"
#include "base/testing/testing.h"
#include "channel/segment/duration.h"
#include "channel/segmenter/segmenter.h"
#include "channel/variant.h"
#include "core/ott/api.h"
#include "core/ott/pause_duration.h"
#include "core/ott/testing_test.h"

namespace vexa::core::ott {
namespace {

namespace web = server::web;
using namespace std::chrono_literals;
using base::testing::WaitFor;
using testing::DummyReceiver;
using testing::MakeChannel;
using testing::ReceiverOf;
using web::testing::RawResponse;

// The HLS tests compare against a 3 s segment duration, 8 playlist segments and 30 minutes of
// pause storage. These process-wide values outlive a manager, so SetUp and TearDown both restore
// them and a successful PUT /api/ott/hlsaccess in one test cannot leak into the next.
void ResetProcessSettings() {
  channel::segment::InitializeSegmentDuration(3);
  channel::SetSegmentPlaylistCount(8);
  InitializePauseStorageDuration(30);
}

// Builds one configuration with five receivers and three channels, starts a manager on it, and
// puts the receiver routes and the HLS settings route in front of it. The tests use the inherited
// m, failSave, Call, FileText and FileJson to compare the manager's records, its running objects
// and the written file.
class ReceiverRoutesTest : public testing::ManagerRouteTest {
 protected:
  // Receivers: "live" (running) feeds channel "grp/hd"; "spare" runs with no channel; "off" is
  // disabled and "other/a" uses it, stored disabled; "bare" is disabled, has no source and was
  // never started, and "b/x" uses it, stored disabled.
  void SetUp() override {
    // The defaults are put back before the base fixture starts anything, so the manager and its
    // channels start under the values the HLS checks expect.
    ResetProcessSettings();
    ManagerRouteTest::SetUp();
    // After a fatal failure in the base SetUp, building and starting a configuration would only
    // pile further failures on top of it.
    if (HasFatalFailure()) return;
    Config c;
    // The HLS tests compare the stored settings against this same DefaultHls value, so any change
    // the route makes shows up as a difference.
    c.hlsaccess = testing::DefaultHls();
    c.receivers["live"] = DummyReceiver();
    c.receivers["spare"] = DummyReceiver();
    c.receivers["off"] = DummyReceiver(false);
    c.receivers["bare"] = DummyReceiver(false);
    // With no source, "bare" cannot be started, so a later attempt to enable it fails when its
    // channel "b/x" starts.
    c.receivers["bare"]->source = "";
    c.channels["grp/hd"] = MakeChannel("live");
    // Both channels whose receivers are disabled are stored disabled, so only "grp/hd" runs after
    // setup.
    c.channels["other/a"] = MakeChannel("off", false);
    c.channels["b/x"] = MakeChannel("bare", false);
    Configure(c);
  }

  // A new manager of `c`, its file and a new api server in front of it.
  void Configure(Config c) {
    // The order matters: the manager first, then its running channels, then the file that FileText
    // later uses as the baseline, and only then the routes. Tests that call Configure again get a
    // fresh manager, file and server in place of the old ones.
    StartManager(std::move(c));
    InitializeChannels();
    SaveFile();
    StartApi([this](web::App& a) { RegisterReceiverRoutes(a, m); });
  }

  void TearDown() override {
    // The restore comes after the base teardown, so it also undoes anything the manager changed
    // while it shut down.
    ManagerRouteTest::TearDown();
    ResetProcessSettings();
  }

  // Reads the configured record from a snapshot, separate from the running instance, so a test can
  // check the stored enable flag apart from IsChannelActive.
  Channel StoredChannel(const std::string& key) const { return m->Snapshot().channels.at(key); }

  // Whether the receiver's input feeds a running channel's segmenter (a restart of the receiver
  // after the channel attached would have put the discard sink back).
  static bool FeedsAChannel(const std::shared_ptr<receiver::Receiver>& r) {
    // A null receiver or a receiver with no output counts as not feeding anything.
    auto out = r ? r->RunState().Output() : nullptr;
    // The output counts only while it holds a segmenter. Any other object behind Get(), such as a
    // discard sink, gives false.
    return out && std::dynamic_pointer_cast<channel::segmenter::Segmenter>(out->Get()) != nullptr;
  }
};

// The table covers the role rules. Without credentials the answer is 401. The observer "obs" may
// read but gets 403 on every write. A missing or empty id gives 400, and an unknown id gives 404.
TEST_F(ReceiverRoutesTest, RolesAndIds) {
  struct Case {
    const char* method;
    const char* target;
    const char* credentials;
    int status;
  };
  const Case cases[] = {
      {"GET", "/api/ott/receiver?id=live", "", 401},
      {"GET", "/api/ott/receiver?id=live", "obs:obspw", 200},
      {"GET", "/api/ott/receiver?id=live", kAdmin, 200},
      {"GET", "/api/ott/receiver?id=nowhere", kAdmin, 404},
      {"GET", "/api/ott/receiver", kAdmin, 400},
      {"GET", "/api/ott/receiver/status", "obs:obspw", 200},
      {"GET", "/api/ott/receiver/status", "", 401},
      {"POST", "/api/ott/receiver", "obs:obspw", 403},
      {"PUT", "/api/ott/receiver?id=live", "obs:obspw", 403},
      {"PUT", "/api/ott/receiver", kAdmin, 400},
      {"DELETE", "/api/ott/receiver?id=live", "obs:obspw", 403},
      {"DELETE", "/api/ott/receiver?id=", kAdmin, 400},
      {"DELETE", "/api/ott/receiver?id=nowhere", kAdmin, 404},
      {"PUT", "/api/ott/hlsaccess", "obs:obspw", 403},
      {"PUT", "/api/ott/hlsaccess", "", 401},
  };
  // The file is captured before the loop, so the check after it proves that no call in the table,
  // including the refused ones, wrote anything.
  const std::string before = FileText();
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.method << " " << c.target << " as " << c.credentials);
    EXPECT_EQ(Call(c.method, c.target, "", c.credentials).status, c.status);
  }
  EXPECT_EQ(FileText(), before);
  // None of the calls stopped the channel that "live" feeds.
  EXPECT_TRUE(m->IsChannelActive("grp/hd"));

  RawResponse got = Call("GET", "/api/ott/receiver?id=live", "", "obs:obspw");
  EXPECT_EQ(got.Header("content-type"), "application/json");
  // The body is compared as exact text, so the key order and the ReceiverID taken from the query
  // id are part of the contract.
  EXPECT_EQ(got.body, R"({"enable":true,"name":"dummy","source":"dummy://","ReceiverID":"live"})");
}

TEST_F(ReceiverRoutesTest, CreateValidatesAndStores) {
  struct Case {
    const char* body;
    int status;
  };
  // The status depends on the input. A blank name or a missing name and source give 400. An
  // existing id gives 409. An unaccepted source or an empty or missing id gives 422. A name of the
  // wrong JSON type fails decoding with 500.
  const Case refused[] = {
      {R"({"id":"n1","name":"  ","source":"dummy://"})", 400},
      {R"({"id":"n1"})", 400},
      {R"({"id":"live","name":"again","source":"dummy://"})", 409},
      {R"({"id":"n1","name":"N","source":"ftp://host/x"})", 422},
      {R"({"id":"n1","name":"N","source":"239.1.1.1:1234"})", 422},
      {R"({"id":"","name":"N","source":"dummy://"})", 422},
      {R"({"name":"N","source":"dummy://"})", 422},
      {R"({"id":"n1","name":5})", 500},
  };
  const std::string before = FileText();
  for (const Case& c : refused) {
    SCOPED_TRACE(c.body);
    EXPECT_EQ(Call("POST", "/api/ott/receiver", c.body).status, c.status);
  }
  EXPECT_EQ(FileText(), before);
  EXPECT_FALSE(m->Snapshot().receivers.contains("n1"));
  // The 409 case did not overwrite the existing "live" record.
  EXPECT_EQ(ReceiverOf(*m, "live")->name, "dummy");

  // Surrounding white space goes; an enabled receiver runs at once.
  ASSERT_EQ(
      Call("POST", "/api/ott/receiver", R"({"id":"n1","enable":true,"name":"  News ","source":" dummy:// "})")
          .status,
      204);
  auto n1 = ReceiverOf(*m, "n1");
  ASSERT_NE(n1, nullptr);
  EXPECT_EQ(n1->name, "News");
  EXPECT_EQ(n1->source, "dummy://");
  // ReceiverID is filled from the request's "id" key.
  EXPECT_EQ(n1->ReceiverID, "n1");
  EXPECT_TRUE(n1->RunState().Running());
  // The file holds the trimmed values, not the raw request strings.
  json::Value stored = FileJson()["receivers"]["n1"];
  EXPECT_EQ(stored["name"], "News");
  EXPECT_EQ(stored["source"], "dummy://");
  EXPECT_EQ(stored["enable"], true);

  // A disabled one is stored and does not run; an empty source is allowed.
  ASSERT_EQ(Call("POST", "/api/ott/receiver", R"({"id":"n2","name":"Later","source":""})").status, 204);
  auto n2 = ReceiverOf(*m, "n2");
  ASSERT_NE(n2, nullptr);
  EXPECT_FALSE(n2->RunState().Running());
  // The body has no "enable" key, so the stored flag is false.
  EXPECT_EQ(FileJson()["receivers"]["n2"]["enable"], false);
}

TEST_F(ReceiverRoutesTest, CreateNotWrittenIsTakenBack) {
  // failSave makes the manager's next write fail. The route must then answer 500, leave the file
  // as it was, and drop the new record from the manager.
  failSave = true;
  const std::string before = FileText();
  EXPECT_EQ(
      Call("POST", "/api/ott/receiver", R"({"id":"n1","enable":true,"name":"N","source":"dummy://"})").status,
      500);
  EXPECT_EQ(FileText(), before);
  EXPECT_FALSE(m->Snapshot().receivers.contains("n1"));
}

// A change of the source, or of the name while channels run on it, restarts the receiver and
// its running channels on the new record; the record the old configuration holds is untouched.
TEST_F(ReceiverRoutesTest, UpdateRestartsRunningChannels) {
  struct Case {
    const char* body;
    const char* name;
    const char* source;
  };
  const Case cases[] = {
      {R"({"enable":true,"name":"dummy","source":" dummy://second "})", "dummy", "dummy://second"},
      {R"({"enable":true,"name":"Renamed","source":"dummy://second"})", "Renamed", "dummy://second"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    // Fresh pointers are taken on each pass, so the second case compares against the objects the
    // first case left.
    std::shared_ptr<receiver::Receiver> old = ReceiverOf(*m, "live");
    const std::string oldSource = old->source;
    std::shared_ptr<channelInstance> before = m->ActiveChannel("grp/hd");
    ASSERT_NE(before, nullptr);

    ASSERT_EQ(Call("PUT", "/api/ott/receiver?id=live", c.body).status, 204);
    std::shared_ptr<receiver::Receiver> now = ReceiverOf(*m, "live");
    // An update installs a new receiver object and does not mutate the shared one.
    EXPECT_NE(now, old);
    EXPECT_EQ(old->source, oldSource) << "the old record was changed in place";
    EXPECT_EQ(now->name, c.name);
    EXPECT_EQ(now->source, c.source);
    EXPECT_TRUE(now->RunState().Running());

    std::shared_ptr<channelInstance> after = m->ActiveChannel("grp/hd");
    ASSERT_NE(after, nullptr);
    EXPECT_NE(after, before) << "the channel was not restarted";
    // The restarted channel holds the new receiver, and FeedsAChannel then confirms that its
    // segmenter, not a discard sink, is attached to it.
    EXPECT_EQ(after->r, now);
    EXPECT_TRUE(FeedsAChannel(now));
    EXPECT_TRUE(StoredChannel("grp/hd").enable);
    json::Value f = FileJson();
    EXPECT_EQ(f["receivers"]["live"]["source"], c.source);
    EXPECT_EQ(f["receivers"]["live"]["name"], c.name);
    EXPECT_EQ(f["channels"]["grp/hd"]["enable"], true);
  }
}

// "spare" feeds no channel, so renaming it must leave the "grp/hd" instance the same object.
TEST_F(ReceiverRoutesTest, UpdateOfNothingButTheNameOfAnIdleReceiverRestartsNothing) {
  std::shared_ptr<channelInstance> before = m->ActiveChannel("grp/hd");
  ASSERT_EQ(Call("PUT", "/api/ott/receiver?id=spare", R"({"enable":true,"name":"Spare","source":"dummy://"})")
                .status,
            204);
  EXPECT_EQ(ReceiverOf(*m, "spare")->name, "Spare");
  EXPECT_EQ(FileJson()["receivers"]["spare"]["name"], "Spare");
  EXPECT_EQ(m->ActiveChannel("grp/hd"), before);
  // An unknown id gives 404, even though the body has no source.
  EXPECT_EQ(Call("PUT", "/api/ott/receiver?id=nowhere", R"({"enable":true,"name":"x"})").status, 404);
  // The refused update leaves the earlier name "Spare" in place; "x" is never stored.
  EXPECT_EQ(Call("PUT", "/api/ott/receiver?id=spare", R"({"enable":true,"name":"x","source":"nope"})").status,
            422);
  EXPECT_EQ(ReceiverOf(*m, "spare")->name, "Spare");
}

TEST_F(ReceiverRoutesTest, DisablingStopsChannelsAndEnablingStartsThem) {
  // Disabling the receiver stops its channel and stores the channel disabled, but the channel
  // keeps naming "live".
  ASSERT_EQ(Call("PUT", "/api/ott/receiver?id=live", R"({"enable":false,"name":"dummy","source":"dummy://"})")
                .status,
            204);
  EXPECT_FALSE(m->IsChannelActive("grp/hd"));
  EXPECT_FALSE(StoredChannel("grp/hd").enable);
  EXPECT_EQ(StoredChannel("grp/hd").receiver, "live");
  EXPECT_FALSE(ReceiverOf(*m, "live")->enable);
  EXPECT_FALSE(ReceiverOf(*m, "live")->RunState().Running());
  json::Value f = FileJson();
  EXPECT_EQ(f["channels"]["grp/hd"]["enable"], false);
  EXPECT_EQ(f["receivers"]["live"]["enable"], false);

  ASSERT_EQ(Call("PUT", "/api/ott/receiver?id=live", R"({"enable":true,"name":"dummy","source":"dummy://"})")
                .status,
            204);
  EXPECT_TRUE(m->IsChannelActive("grp/hd"));
  EXPECT_TRUE(StoredChannel("grp/hd").enable);
  EXPECT_TRUE(ReceiverOf(*m, "live")->RunState().Running());
  EXPECT_TRUE(FeedsAChannel(ReceiverOf(*m, "live")));
  EXPECT_EQ(FileJson()["channels"]["grp/hd"]["enable"], true);

  // Enabling starts every channel that uses the receiver, also one stored disabled.
  ASSERT_EQ(
      Call("PUT", "/api/ott/receiver?id=off", R"({"enable":true,"name":"dummy","source":"dummy://"})").status,
      204);
  EXPECT_TRUE(m->IsChannelActive("other/a"));
  EXPECT_TRUE(StoredChannel("other/a").enable);
  EXPECT_TRUE(FeedsAChannel(ReceiverOf(*m, "off")));
  EXPECT_EQ(FileJson()["channels"]["other/a"]["enable"], true);
}

// A channel that cannot be started answers 400 with the error under "-", and everything stays
// as it was: records, running objects and the file.
TEST_F(ReceiverRoutesTest, UpdateWhoseChannelCannotStartIsRefusedWhole) {
  const std::string before = FileText();
  std::shared_ptr<receiver::Receiver> bare = ReceiverOf(*m, "bare");
  std::shared_ptr<channelInstance> hd = m->ActiveChannel("grp/hd");

  // Enabling "bare" needs its channel "b/x" to start, and that cannot happen with no source. The
  // whole update is refused, so the record keeps its old name "dummy" and its disabled flag.
  RawResponse r = Call("PUT", "/api/ott/receiver?id=bare", R"({"enable":true,"name":"Bare","source":""})");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.Header("content-type"), "application/json");
  EXPECT_EQ(r.body, R"({"-":"error in channel receiver: receiver is not started"})");

  EXPECT_EQ(FileText(), before);
  EXPECT_EQ(ReceiverOf(*m, "bare"), bare);
  EXPECT_FALSE(bare->enable);
  EXPECT_EQ(bare->name, "dummy");
  EXPECT_FALSE(bare->RunState().Running());
  EXPECT_FALSE(m->IsChannelActive("b/x"));
  EXPECT_FALSE(StoredChannel("b/x").enable);
  // An unrelated running channel is not restarted by the refused update.
  EXPECT_EQ(m->ActiveChannel("grp/hd"), hd);
}

// An update that cannot be written is taken back: the receiver runs its old source again and
// its channel runs and is fed by it.
TEST_F(ReceiverRoutesTest, UpdateNotWrittenIsTakenBack) {
  struct Case {
    const char* body;
    bool channelRuns;  // after a successful write
  };
  const Case cases[] = {
      {R"({"enable":true,"name":"dummy","source":"dummy://second"})", true},
      {R"({"enable":false,"name":"dummy","source":"dummy://"})", false},
  };
  const std::string before = FileText();
  std::shared_ptr<receiver::Receiver> live = ReceiverOf(*m, "live");
  // failSave is set once, so both cases fail to write. In the second case the write would have
  // stopped the channel, yet after the failure it runs again on the old receiver object.
  failSave = true;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    EXPECT_EQ(Call("PUT", "/api/ott/receiver?id=live", c.body).status, 500);
    EXPECT_EQ(FileText(), before);
    // The rollback restores the very same receiver object, not a copy with the old values.
    EXPECT_EQ(ReceiverOf(*m, "live"), live);
    EXPECT_EQ(live->source, "dummy://");
    EXPECT_TRUE(live->RunState().Running());
    std::shared_ptr<channelInstance> hd = m->ActiveChannel("grp/hd");
    ASSERT_NE(hd, nullptr);
    EXPECT_EQ(hd->r, live);
    EXPECT_TRUE(FeedsAChannel(live));
    EXPECT_TRUE(StoredChannel("grp/hd").enable);
  }
}

TEST_F(ReceiverRoutesTest, DeleteStopsItsChannelsAndTheReceiver) {
  std::shared_ptr<receiver::Receiver> live = ReceiverOf(*m, "live");
  const std::string before = FileText();

  // A delete that cannot be written leaves the receiver, its channel and the segmenter link
  // exactly as they were.
  failSave = true;
  EXPECT_EQ(Call("DELETE", "/api/ott/receiver?id=live").status, 500);
  EXPECT_EQ(FileText(), before);
  EXPECT_EQ(ReceiverOf(*m, "live"), live);
  EXPECT_TRUE(live->RunState().Running());
  EXPECT_TRUE(m->IsChannelActive("grp/hd"));
  EXPECT_TRUE(FeedsAChannel(live));

  failSave = false;
  ASSERT_EQ(Call("DELETE", "/api/ott/receiver?id=live").status, 204);
  EXPECT_EQ(ReceiverOf(*m, "live"), nullptr);
  EXPECT_FALSE(live->RunState().Running());
  EXPECT_FALSE(m->IsChannelActive("grp/hd"));
  // After the delete, the channel record is kept disabled and still names the removed receiver.
  Channel hd = StoredChannel("grp/hd");
  EXPECT_FALSE(hd.enable);
  EXPECT_EQ(hd.receiver, "live");
  json::Value f = FileJson();
  EXPECT_FALSE(f["receivers"].contains("live"));
  EXPECT_EQ(f["channels"]["grp/hd"]["enable"], false);
  EXPECT_EQ(f["channels"]["grp/hd"]["receiver"], "live");
  // The other receivers stay.
  EXPECT_TRUE(ReceiverOf(*m, "spare")->RunState().Running());
}

TEST_F(ReceiverRoutesTest, DeleteTakesTheReceiverOutOfEveryBackupList) {
  // Gives "grp/hd" two backups directly through the manager, so the routes below only have to
  // remove them.
  ASSERT_TRUE(m->Change([](Config& c) -> Result<bool> {
                 c.channels["grp/hd"].backups = {"spare", "off"};
                 return true;
               }).ok());
  std::shared_ptr<channelInstance> running = m->ActiveChannel("grp/hd");
  ASSERT_NE(running, nullptr);

  ASSERT_EQ(Call("DELETE", "/api/ott/receiver?id=spare").status, 204);
  // Deleting "spare" removes it from the list and keeps the remaining backup in its order.
  EXPECT_EQ(StoredChannel("grp/hd").backups, std::vector<std::string>{"off"});
  EXPECT_EQ(FileJson()["channels"]["grp/hd"]["backups"], json::Value::array({"off"})) << FileText();
  // The channel runs on as it was, on its own receiver.
  EXPECT_EQ(m->ActiveChannel("grp/hd"), running);
  EXPECT_EQ(running->r, ReceiverOf(*m, "live"));

  // The last backup gone, the key is left out.
  ASSERT_EQ(Call("DELETE", "/api/ott/receiver?id=off").status, 204);
  EXPECT_TRUE(StoredChannel("grp/hd").backups.empty());
  // When the list becomes empty, the file leaves out the "backups" key entirely instead of writing
  // an empty array.
  EXPECT_FALSE(FileJson()["channels"]["grp/hd"].contains("backups"));
  EXPECT_EQ(m->ActiveChannel("grp/hd"), running);
}

TEST_F(ReceiverRoutesTest, StatusReportsEachReceiversRate) {
  // A real transport stream file from the source tree, so that the receiver delivers bytes and
  // reports a nonzero speed.
  const std::string fixture = std::string(VEXA_SOURCE_DIR) + "/testdata/h264_aac.ts";
  ASSERT_TRUE(std::filesystem::exists(fixture)) << fixture;
  ASSERT_EQ(Call("POST", "/api/ott/receiver",
                 R"({"id":"feed","enable":true,"name":"Feed","source":")" + fixture + R"("})")
                .status,
            204);
  json::Value feed;
  // The rate appears only after data has flowed, so the status is polled until "feed" reports a
  // non-empty speed.
  ASSERT_TRUE(WaitFor([&] {
    RawResponse r = Call("GET", "/api/ott/receiver/status", "", "obs:obspw");
    if (r.status != 200) return false;
    auto v = json::Parse(r.body);
    if (!v.ok()) return false;
    feed = (*v)["receivers"]["feed"];
    return !feed["speed"].get<std::string>().empty();
  }));
  // The test expects totalBytes to stay an empty string even while a speed is reported.
  EXPECT_EQ(feed["totalBytes"], "");
  EXPECT_GT(std::stoull(feed["speed"].get<std::string>()), 0u);

  RawResponse r = Call("GET", "/api/ott/receiver/status");
  ASSERT_EQ(r.status, 200);
  auto v = json::Parse(r.body);
  ASSERT_TRUE(v.ok()) << r.body;
  // The top-level object has exactly one key, "receivers". It holds five entries: the four from
  // SetUp plus "feed".
  ASSERT_EQ(v->size(), 1u);
  const json::Value& all = (*v)["receivers"];
  EXPECT_EQ(all.size(), 5u) << r.body;
  // A receiver that never delivered a byte reports two empty strings.
  EXPECT_EQ(all["spare"].dump(), R"({"totalBytes":"","speed":""})");
  EXPECT_EQ(all["off"].dump(), R"({"totalBytes":"","speed":""})");
}

TEST_F(ReceiverRoutesTest, StatusWithoutReceiversIsEmpty) {
  Config c;
  c.hlsaccess = testing::DefaultHls();
  Configure(std::move(c));
  RawResponse r = Call("GET", "/api/ott/receiver/status");
  EXPECT_EQ(r.status, 200);
  // With no receivers the answer is "{}", without even an empty "receivers" key.
  EXPECT_EQ(r.body, "{}");
}

// ---- HLS settings ----

std::string HlsBody(int64_t duration, int64_t count, int64_t pause, std::string_view media = "",
                    std::string_view vod = "", std::string_view index = "") {
  // Builds a PUT body from a record whose other fields keep their default values. The three name
  // parameters default to empty strings.
  HlsAccess h;
  h.media_access = media;
  h.vod_access = vod;
  h.index = index;
  h.segment_duration = duration;
  h.segment_playlist_count = count;
  h.pause_storage_duration = pause;
  return json::EncodeCompact(h);
}

TEST_F(ReceiverRoutesTest, HlsAccessRefusesAnyInvalidValueBeforeApplyingOne) {
  struct Case {
    std::string body;
    int status;
    std::string text;
  };
  // The limits here are a duration of 2 to 30 s, a playlist count of 3 to 15, and a pause storage
  // duration of at least 1, where 0 and -1 are refused and 7 is accepted. Refused names give 422.
  // A string where a number belongs fails decoding with 500. In the case (2, 2, 30), the valid
  // duration 2 must not be applied, because the count 2 is refused.
  const Case cases[] = {
      {HlsBody(31, 8, 30), 400, "segment duration must be between 2 and 30 seconds"},
      {HlsBody(1, 8, 30), 400, "segment duration must be between 2 and 30 seconds"},
      {HlsBody(3, 2, 30), 400, "segment Playlist count must be between 3 and 15"},
      {HlsBody(3, 16, 30), 400, "segment Playlist count must be between 3 and 15"},
      {HlsBody(3, 8, 0), 400, "pause storage duration must be more than 1 minute"},
      // A valid earlier value is not applied when a later one is refused.
      {HlsBody(2, 2, 30), 400, "segment Playlist count must be between 3 and 15"},
      {HlsBody(2, 5, -1), 400, "pause storage duration must be more than 1 minute"},
      {HlsBody(2, 5, 7, "../m"), 422, "Unprocessable Entity"},
      {HlsBody(2, 5, 7, "", ".vod"), 422, "Unprocessable Entity"},
      {HlsBody(2, 5, 7, "", "", "a/b"), 422, "Unprocessable Entity"},
      {HlsBody(2, 5, 7, "*"), 422, "Unprocessable Entity"},
      {R"({"segment_duration":"3"})", 500, ""},
  };
  const std::string before = FileText();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    RawResponse r = Call("PUT", "/api/ott/hlsaccess", c.body);
    EXPECT_EQ(r.status, c.status);
    // The 500 case has no expected text, so its body is not compared.
    if (!c.text.empty()) {
      EXPECT_EQ(r.body, c.text);
    }
    EXPECT_EQ(FileText(), before);
    EXPECT_EQ(m->Snapshot().hlsaccess, testing::DefaultHls());
    // The duration is checked against its target, so a change already in progress would also show.
    EXPECT_EQ(channel::segment::GetTargetSegmentDuration(), 3s);
    EXPECT_EQ(channel::GetSegmentPlaylistCount(), 8);
    // Pause storage values are read as minutes: 30 becomes 30min.
    EXPECT_EQ(GetPauseStorageDuration(), 30min);
  }
}

TEST_F(ReceiverRoutesTest, HlsAccessAppliesEverySettingOnceWritten) {
  ASSERT_EQ(Call("PUT", "/api/ott/hlsaccess", HlsBody(2, 5, 7, "media", "vod.m3u8", "main")).status, 204);
  // Lowering the segment duration takes effect at once.
  EXPECT_EQ(channel::segment::GetSegmentDuration(), 2s);
  EXPECT_EQ(channel::GetSegmentPlaylistCount(), 5);
  EXPECT_EQ(GetPauseStorageDuration(), 7min);
  HlsAccess want = testing::DefaultHls();
  want.media_access = "media";
  want.vod_access = "vod.m3u8";
  want.index = "main";
  want.segment_duration = 2;
  want.segment_playlist_count = 5;
  want.pause_storage_duration = 7;
  // The stored record equals the defaults with exactly these six fields replaced. No other field
  // of the HLS settings is touched.
  EXPECT_EQ(m->Snapshot().hlsaccess, want);
  json::Value f = FileJson()["hlsaccess"];
  EXPECT_EQ(f["segment_duration"], 2);
  EXPECT_EQ(f["segment_playlist_count"], 5);
  EXPECT_EQ(f["pause_storage_duration"], 7);
  EXPECT_EQ(f["index"], "main");

  // Raising climbs towards the new target.
  ASSERT_EQ(Call("PUT", "/api/ott/hlsaccess", HlsBody(6, 5, 7, "media", "vod.m3u8", "main")).status, 204);
  // Only the target is checked, because the current duration moves towards 6 s over time.
  EXPECT_EQ(channel::segment::GetTargetSegmentDuration(), 6s);
  EXPECT_EQ(FileJson()["hlsaccess"]["segment_duration"], 6);
}

TEST_F(ReceiverRoutesTest, HlsAccessChecksOnlyTheValuesThatChange) {
  // A stored value out of range (an old file) does not block a change of another one, nor does
  // a stored name that would be refused now.
  Config c = m->Snapshot();
  // Stores values the route would refuse today: a count of 20 (the limit is 15) and the index
  // "a/b". The PUT below sends both unchanged and only lowers the duration from 3 to 2, which
  // gives 204.
  c.hlsaccess->segment_playlist_count = 20;
  c.hlsaccess->index = "a/b";
  Configure(std::move(c));
  ASSERT_EQ(Call("PUT", "/api/ott/hlsaccess", HlsBody(2, 20, 30, "", "", "a/b")).status, 204);
  EXPECT_EQ(channel::segment::GetSegmentDuration(), 2s);
  EXPECT_EQ(FileJson()["hlsaccess"]["segment_duration"], 2);
  // The out-of-range count is written back as it was.
  EXPECT_EQ(FileJson()["hlsaccess"]["segment_playlist_count"], 20);
}

TEST_F(ReceiverRoutesTest, HlsAccessNotWrittenAppliesNothing) {
  // The process settings are applied only after the file is written. A failed write must leave the
  // manager's record and all three process values at their defaults.
  failSave = true;
  const std::string before = FileText();
  EXPECT_EQ(Call("PUT", "/api/ott/hlsaccess", HlsBody(2, 5, 7, "media")).status, 500);
  EXPECT_EQ(FileText(), before);
  EXPECT_EQ(m->Snapshot().hlsaccess, testing::DefaultHls());
  EXPECT_EQ(channel::segment::GetSegmentDuration(), 3s);
  EXPECT_EQ(channel::GetSegmentPlaylistCount(), 8);
  EXPECT_EQ(GetPauseStorageDuration(), 30min);
}

}  // namespace
}  // namespace vexa::core::ott
