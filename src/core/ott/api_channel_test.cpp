// The channel and channel-group routes on a real api server with the real authentication
// middleware, over a manager with running dummy receivers whose changes are written to a file.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <span>
#include <sstream>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/testing/testing.h"
#include "core/ott/api.h"
#include "core/ott/storage_forecast.h"
#include "core/ott/testing_test.h"
#include "transport/stream/output_writer.h"

namespace vexa::core::ott {
namespace {

namespace fs = std::filesystem;
namespace web = server::web;
using web::testing::RawResponse;

// Fixture that starts a manager with four enabled dummy receivers (r1 to r4), a disabled one
// ("off") and three storages, then serves the channel routes for it. Tests send requests with Call
// and check three things: the manager's state, the saved file through FileText, and which
// receivers have a live sink. A receiver feeds one channel at a time, so each test places its
// channels on distinct receivers unless it expects a 409.
class ChannelRoutesTest : public testing::ManagerRouteTest {
 protected:
  void SetUp() override {
    ManagerRouteTest::SetUp();
    // A fatal failure in the base SetUp leaves the manager and directory unusable, so nothing
    // below may run.
    if (HasFatalFailure()) return;
    Config c;
    c.hlsaccess = testing::DefaultHls();
    for (const char* id : {"r1", "r2", "r3", "r4"}) c.receivers[id] = testing::DummyReceiver();
    // "off" is disabled: any start on it answers 400 "receiver is disabled", which several tests
    // use to make a start fail on purpose.
    c.receivers["off"] = testing::DummyReceiver(false);
    c.storages["s1"] = Storage(dir / "a");
    c.storages["s2"] = Storage(dir / "b");
    // The two location strings differ only by a trailing slash. SameDirectoryKeepsTheArchive
    // expects a move from s1 to s1same to keep the archive, so the two must count as one location
    // although they are distinct objects.
    c.storages["s1same"] = Storage(dir / "a/");  // another storage on the same location as s1
    StartManager(std::move(c));
    // Enabled, but never started: attaching a channel to it fails.
    testing::Edit(*m, [](Config& cfg) { cfg.receivers["late"] = testing::DummyReceiver(); });
    InitializeChannels();
    // The API starts last, once the manager, its receivers and its channels are in place, so every
    // request meets a fully built manager.
    StartApi([this](web::App& a) { RegisterChannelRoutes(a, m); });
  }

  // Builds a fresh storage object on each call with a one-unit duration and a local location. s1
  // and s1same are therefore different objects even where the directory is the same, and tests
  // compare storages by pointer.
  static std::shared_ptr<channel::storage::Storage> Storage(const fs::path& location) {
    auto s = std::make_shared<channel::storage::Storage>();
    s->duration = 1;
    s->local = std::make_shared<channel::storage::local::LocalStorage>();
    s->local->location = location.string();
    return s;
  }

  // The channels as the file holds them (null when it holds none or was never written).
  json::Value FileChannels() {
    // A parse error and a file without "channels" both give null. The delete test at the end of
    // CreateReadStopStartDelete relies on this to see that the last channel left the file.
    auto v = json::Parse(FileText());
    if (!v.ok() || !v->contains("channels")) return nullptr;
    return (*v)["channels"];
  }

  // A channel created through the API; it runs when enabled.
  void Create(const std::string& id, const std::string& receiver, bool enable = true,
              const std::string& storage = "") {
    // The name "Name <id>" is what GET returns and what update bodies repeat when they mean to
    // leave the name unchanged.
    json::Value body = {{"id", id}, {"enable", enable}, {"name", "Name " + id}, {"receiver", receiver}};
    // Without a storage the key is left out of the body entirely rather than sent empty.
    if (!storage.empty()) body["storage"] = storage;
    RawResponse r = Call("POST", "/api/ott/channel", body.dump());
    // An ASSERT inside a helper returns only from the helper, so a failed create records a fatal
    // failure while the calling test still goes on.
    ASSERT_EQ(r.status, 204) << r.body;
  }

  // Reads the manager's in-memory configuration, not the file. EXPECT_NE records a failure for an
  // unknown id, and a default Channel is returned so the caller never dereferences end().
  Channel Stored(const std::string& id) {
    Config c = m->Snapshot();
    auto it = c.channels.find(id);
    EXPECT_NE(it, c.channels.end()) << id;
    return it == c.channels.end() ? Channel{} : it->second;
  }

  // A running channel. Its fields change under the manager's channel lock, so the lock is
  // taken once first: that orders the reads after the last request's changes.
  std::shared_ptr<channelInstance> Active(const std::string& key) {
    (void)m->Snapshot();
    // The returned pointer is compared by identity across requests. The same pointer means the
    // channel was kept or moved in place; a different one means it was stopped and started again.
    return m->ActiveChannel(key);
  }

  // Whether a running channel's segmenter is the receiver's current sink.
  bool Feeds(const std::string& receiver_id) {
    // A receiver that is not found, or one without an output, counts as feeding nothing.
    auto r = testing::ReceiverOf(*m, receiver_id);
    auto out = r ? r->RunState().Output() : nullptr;
    if (!out) return false;
    // A detached receiver has a Discard sink, so any other sink means some channel's segmenter is
    // attached to it.
    return std::dynamic_pointer_cast<transport::stream::Discard>(out->Get()) == nullptr;
  }
};

// Walks every channel and group route through its authentication and id checks, and makes sure
// none of the refused calls touches the file.
TEST_F(ChannelRoutesTest, RolesAndMissingId) {
  struct Route {
    const char* method;
    const char* path;
    bool change;
    // change marks routes an observer may not use; takesId marks routes that need a non-empty ?id=
    // query.
    bool takesId;
  };
  const Route routes[] = {
      {"GET", "/api/ott/channel", false, true},        {"POST", "/api/ott/channel", true, false},
      {"PUT", "/api/ott/channel", true, true},         {"DELETE", "/api/ott/channel", true, true},
      {"POST", "/api/ott/channel/start", true, true},  {"POST", "/api/ott/channel/stop", true, true},
      {"GET", "/api/ott/channelGroup", false, true},   {"POST", "/api/ott/channelGroup", true, false},
      {"PUT", "/api/ott/channelGroup", true, true},    {"DELETE", "/api/ott/channelGroup", true, true},
      {"GET", "/api/ott/channel/status", false, true},
  };
  const std::string before = FileText();
  for (const Route& r : routes) {
    SCOPED_TRACE(::testing::Message() << r.method << " " << r.path);
    // Empty credentials are refused with 401 before any other check.
    EXPECT_EQ(Call(r.method, r.path, "{}", "").status, 401);
    // An observer is refused with 403 on changing routes. On reading routes the role is accepted,
    // and the call then fails with 400 because the path carries no id.
    EXPECT_EQ(Call(r.method, r.path, "{}", kObserver).status, r.change ? 403 : 400);
    if (r.takesId) {
      // With the default credentials the request passes authentication, so no id and an empty id
      // must both be refused as bad requests.
      EXPECT_EQ(Call(r.method, r.path, "{}").status, 400);
      EXPECT_EQ(Call(r.method, std::string(r.path) + "?id=", "{}").status, 400);
    }
  }
  // A wrong password gets 401 even on a request whose id and body would otherwise be checked.
  EXPECT_EQ(Call("PUT", "/api/ott/channel?id=g/hd", "{}", "adm:wrong").status, 401);
  // None of the refused calls above may have written the configuration file.
  EXPECT_EQ(FileText(), before);
  // Groups are read with the whole configuration: any id answers with nothing.
  RawResponse g = Call("GET", "/api/ott/channelGroup?id=nothing", {}, kObserver);
  // 204 with an empty body rather than 404, because group reads do not look the id up.
  EXPECT_EQ(g.status, 204);
  EXPECT_EQ(g.body, "");
}

TEST_F(ChannelRoutesTest, CreateReadStopStartDelete) {
  Create("g/hd", "r1");
  EXPECT_TRUE(m->IsChannelActive("g/hd"));
  EXPECT_TRUE(Feeds("r1"));
  // The saved entry carries the receiver and the enable flag exactly as they were sent.
  json::Value file1 = FileChannels();
  EXPECT_EQ(file1["g/hd"]["receiver"], "r1");
  EXPECT_EQ(file1["g/hd"]["enable"], true);

  RawResponse get = Call("GET", "/api/ott/channel?id=g/hd", {}, kObserver);
  ASSERT_EQ(get.status, 200);
  EXPECT_EQ(get.Header("content-type"), "application/json");
  // The id is in the path, not in the body. Only the fields Create set appear, so absent options
  // such as storage or backups are left out.
  EXPECT_EQ(get.body, R"({"enable":true,"name":"Name g/hd","receiver":"r1"})");
  EXPECT_EQ(Call("GET", "/api/ott/channel?id=g/sd").status, 404);

  // Stopping both detaches the receiver and persists enable=false, so the channel stays off after
  // a reload.
  EXPECT_EQ(Call("POST", "/api/ott/channel/stop?id=g/hd").status, 204);
  EXPECT_FALSE(m->IsChannelActive("g/hd"));
  EXPECT_FALSE(Feeds("r1"));
  EXPECT_EQ(FileChannels()["g/hd"]["enable"], false);
  // Stopping a disabled channel changes nothing, not even the file.
  const std::string stopped = FileText();
  EXPECT_EQ(Call("POST", "/api/ott/channel/stop?id=g/hd").status, 204);
  EXPECT_EQ(FileText(), stopped);

  EXPECT_EQ(Call("POST", "/api/ott/channel/start?id=g/hd").status, 204);
  EXPECT_TRUE(m->IsChannelActive("g/hd"));
  EXPECT_EQ(FileChannels()["g/hd"]["enable"], true);
  // The instance is kept so the second start can be checked for identity: starting an already
  // running channel must not rebuild it.
  auto inst = Active("g/hd");
  EXPECT_EQ(Call("POST", "/api/ott/channel/start?id=g/hd").status, 204);
  EXPECT_EQ(Active("g/hd"), inst) << "starting a running channel restarted it";

  // start, stop and PUT on an unknown id all answer 404 rather than creating anything.
  for (const char* path : {"/api/ott/channel/start?id=g/x", "/api/ott/channel/stop?id=g/x"})
    EXPECT_EQ(Call("POST", path).status, 404) << path;
  EXPECT_EQ(Call("PUT", "/api/ott/channel?id=g/x", R"({"name":"x"})").status, 404);

  EXPECT_EQ(Call("DELETE", "/api/ott/channel?id=g/hd").status, 204);
  EXPECT_FALSE(m->IsChannelActive("g/hd"));
  EXPECT_FALSE(Feeds("r1"));
  // After the last channel is deleted the file holds no channels at all, and FileChannels gives
  // null.
  EXPECT_TRUE(FileChannels().is_null());
  // A second delete of the same id finds nothing and answers 404.
  EXPECT_EQ(Call("DELETE", "/api/ott/channel?id=g/hd").status, 404);
}

// A channel deleted and made again under its id starts with no timeline and no write history,
// whichever way it went: its own route, its group's, or a change of the whole configuration.
TEST_F(ChannelRoutesTest, DeletedChannelLeavesNoTimelineForItsSuccessor) {
  const std::string id = "forget/hd";
  // Reads the channel's event timeline as an observer. A parse failure yields an empty object, so
  // the checks below fail without crashing.
  auto events = [&]() -> json::Value {
    RawResponse r = Call("GET", "/api/ott/channel/events?id=" + id, {}, kObserver);
    EXPECT_EQ(r.status, 200) << r.body;
    Result<json::Value> v = json::Parse(r.body);
    EXPECT_TRUE(v.ok()) << r.body;
    return v.ok() ? *v : json::Value::object();
  };
  // Each case removes the channel a different way. The loop creates the same id again in every
  // case, so leftovers from one removal path would show up in the next case.
  struct Case {
    const char* how;
    std::function<void()> remove;
  } cases[] = {
      {"channel route", [&] { EXPECT_EQ(Call("DELETE", "/api/ott/channel?id=" + id).status, 204); }},
      {"group route", [&] { EXPECT_EQ(Call("DELETE", "/api/ott/channelGroup?id=forget").status, 204); }},
      {"configuration change", [&] { testing::Edit(*m, [&](Config& c) { c.channels.erase(id); }); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.how);
    Create(id, "r1");
    // Records write history for the id, so the check after removal can see that the history entry
    // was dropped.
    WriteHistory::Process().Sample(id, 1000);
    const json::Value before = events();
    ASSERT_FALSE(before["events"].empty()) << before.dump();
    // An enabled create leaves a channel_started event last on the timeline.
    EXPECT_EQ(before["events"].back()["kind"], "channel_started") << before.dump();

    c.remove();
    EXPECT_FALSE(m->IsChannelActive(id));
    // Removal must also drop the id from the process-wide write history, not only stop the
    // channel.
    EXPECT_FALSE(WriteHistory::Process().Channels().contains(id));

    // The channel is made again disabled, so starting it adds no event of its own. Any event seen
    // now could only be left over from the deleted channel.
    Create(id, "r1", /*enable=*/false);
    const json::Value after = events();
    EXPECT_EQ(after["id"], id);
    EXPECT_TRUE(after["events"].empty()) << after.dump();
    EXPECT_EQ(after["dropped"], 0);
    // Deletes the channel again so the next case starts with the id unused and r1 free.
    EXPECT_EQ(Call("DELETE", "/api/ott/channel?id=" + id).status, 204);
  }
}

TEST_F(ChannelRoutesTest, StartFailureAnswersTheErrorAndKeepsTheChannelOff) {
  // A disabled create attempts no start, so even the disabled receiver "off" is accepted here.
  Create("g/hd", "off", false);
  RawResponse r = Call("POST", "/api/ott/channel/start?id=g/hd");
  // The start error text is returned as the body with 400, and enable stays false both in memory
  // and in the file.
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, "receiver is disabled");
  EXPECT_FALSE(m->IsChannelActive("g/hd"));
  EXPECT_EQ(FileChannels()["g/hd"]["enable"], false);
}

// Each refused create must leave no running g/sd, the file as it was, and g/hd as the only
// channel.
TEST_F(ChannelRoutesTest, CreateRefusals) {
  Create("g/hd", "r1");
  const std::string before = FileText();
  struct Case {
    const char* body;
    int status;
    const char* text;
    // Every case is sent as JSON except the last, whose valid body is refused only for its
    // text/plain content type.
    const char* type = "application/json";
  };
  // Cases in order: no name with enable, id only, an existing id (409), r1 already taken (409), a
  // disabled receiver, an unknown receiver, a non-string name, a truncated body, and the wrong
  // content type.
  const Case cases[] = {
      {R"({"id":"g/sd","enable":true,"receiver":"r2"})", 422, "Unprocessable Entity"},
      {R"({"id":"g/sd"})", 422, "Unprocessable Entity"},
      {R"({"id":"g/hd","name":"x","receiver":"r2"})", 409, "Conflict"},
      {R"({"id":"g/sd","name":"x","receiver":"r1"})", 409, "Conflict"},
      {R"({"id":"g/sd","name":"x","enable":true,"receiver":"off"})", 400, "receiver is disabled"},
      {R"({"id":"g/sd","name":"x","enable":true,"receiver":"nowhere"})", 400, "receiver not found"},
      {R"({"id":"g/sd","name":5})", 500, nullptr},
      {R"({"id":"g/sd",)", 500, nullptr},
      {R"({"id":"g/sd","name":"x"})", 422, "Unprocessable Entity", "text/plain"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    RawResponse r = Call("POST", "/api/ott/channel", c.body, kAdmin, c.type);
    EXPECT_EQ(r.status, c.status);
    // For the 500 cases the body text is not checked, only the status.
    if (c.text) {
      EXPECT_EQ(r.body, c.text);
    }
    EXPECT_FALSE(m->IsChannelActive("g/sd"));
  }
  EXPECT_EQ(FileText(), before);
  // Exactly one channel, g/hd, must remain after all the refusals.
  EXPECT_EQ(m->Snapshot().channels.size(), 1u);
}

TEST_F(ChannelRoutesTest, BackupRefusals) {
  Create("g/hd", "r1");
  // Gives g/hd the backup r2 first, so r2 counts as taken when the cases below name it.
  ASSERT_EQ(Call("PUT", "/api/ott/channel?id=g/hd",
                 R"({"enable":true,"name":"Name g/hd","receiver":"r1","backups":["r2"]})")
                .status,
            204);
  const std::string before = FileText();
  struct Case {
    const char* body;
    int status;
    const char* text;
  };
  // Validation cases first: an unknown backup, a duplicate, the channel's own receiver as its
  // backup, an empty name, and negative failover or failback times. The last three cases are
  // conflicts with g/hd's receiver r1 and its backup r2.
  const Case cases[] = {
      {R"({"id":"g/sd","name":"x","receiver":"r3","backups":["nowhere"]})", 400, "backup receiver not found"},
      {R"({"id":"g/sd","name":"x","receiver":"r3","backups":["r4","r4"]})", 400, "backup r4 is named twice"},
      {R"({"id":"g/sd","name":"x","receiver":"r3","backups":["r3"]})", 400,
       "backup r3 is the channel's receiver"},
      {R"({"id":"g/sd","name":"x","receiver":"r3","backups":[""]})", 400, "backup receiver is not defined"},
      {R"({"id":"g/sd","name":"x","receiver":"r3","failover_after":-1})", 400,
       "failover_after must not be negative"},
      {R"({"id":"g/sd","name":"x","receiver":"r3","failback_after":-5})", 400,
       "failback_after must not be negative"},
      // A receiver feeds one channel: another's backup is neither a receiver nor a backup here.
      {R"({"id":"g/sd","name":"x","receiver":"r2"})", 409, "Conflict"},
      {R"({"id":"g/sd","name":"x","receiver":"r3","backups":["r2"]})", 409, "Conflict"},
      {R"({"id":"g/sd","name":"x","receiver":"r3","backups":["r1"]})", 409, "Conflict"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    RawResponse r = Call("POST", "/api/ott/channel", c.body);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.text);
  }
  // The same checks on an update.
  RawResponse r = Call("PUT", "/api/ott/channel?id=g/hd",
                       R"({"enable":true,"name":"Name g/hd","receiver":"r1","backups":["r2","nowhere"]})");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, "backup receiver not found");
  EXPECT_EQ(FileText(), before);
  EXPECT_EQ(m->Snapshot().channels.size(), 1u);
}

TEST_F(ChannelRoutesTest, BackupsAreWrittenAndChangedInPlace) {
  Create("g/hd", "r1");
  // Kept to prove that adding or removing backups changes the channel in place without a restart.
  std::shared_ptr<channelInstance> inst = m->ActiveChannel("g/hd");
  ASSERT_TRUE(inst);
  RawResponse r =
      Call("PUT", "/api/ott/channel?id=g/hd",
           R"({"enable":true,"name":"Name g/hd","receiver":"r1","backups":["r3","r2"],"failover_after":5})");
  ASSERT_EQ(r.status, 204) << r.body;
  EXPECT_EQ(m->ActiveChannel("g/hd"), inst);  // not restarted
  // The backups keep the order they were sent in, both in the file and in memory; they are not
  // sorted.
  EXPECT_EQ(FileChannels()["g/hd"]["backups"], json::Value::array({"r3", "r2"}));
  EXPECT_EQ(FileChannels()["g/hd"]["failover_after"], 5);
  EXPECT_FALSE(FileChannels()["g/hd"].contains("failback_after"));  // omitted while 0
  EXPECT_EQ(Stored("g/hd").backups, (std::vector<std::string>{"r3", "r2"}));
  // The status names the receiver in use.
  RawResponse status = Call("GET", "/api/ott/channel/status?id=g/hd", "", kObserver);
  EXPECT_EQ(status.status, 200);
  // With backups configured, the status still reports the primary r1 as the receiver in use.
  EXPECT_EQ(status.body, R"({"id":"g/hd","running":true,"active_receiver":"r1"})");
  EXPECT_EQ(Call("GET", "/api/ott/channel/status?id=g/none", "", kObserver).status, 404);

  // Without backups again: the keys go from the file, still in place.
  r = Call("PUT", "/api/ott/channel?id=g/hd", R"({"enable":true,"name":"Name g/hd","receiver":"r1"})");
  ASSERT_EQ(r.status, 204) << r.body;
  EXPECT_EQ(m->ActiveChannel("g/hd"), inst);
  // Sending no backups removes both keys from the file instead of writing empty values.
  EXPECT_FALSE(FileChannels()["g/hd"].contains("backups"));
  EXPECT_FALSE(FileChannels()["g/hd"].contains("failover_after"));
}

// A channel enabled without a receiver is still created, but it is stored and written as disabled
// and never started. A group variant without a receiver is refused instead; see
// GroupCreateRefusals.
TEST_F(ChannelRoutesTest, EnabledCreateWithoutReceiverIsStoredDisabled) {
  RawResponse r = Call("POST", "/api/ott/channel", R"({"id":"g/hd","name":"x","enable":true})");
  EXPECT_EQ(r.status, 204);
  EXPECT_FALSE(m->IsChannelActive("g/hd"));
  EXPECT_EQ(FileChannels()["g/hd"]["enable"], false);
  EXPECT_FALSE(Stored("g/hd").enable);
}

// Bad ids are refused with 422 for single channels and for groups, whether the bad part is the
// group, the variant or the old name. Nothing may change, and g/hd must keep running.
TEST_F(ChannelRoutesTest, UnsafeIdsAreRefused) {
  Create("g/hd", "r1");
  const std::string before = FileText();
  // Each id breaks the group/variant form in one way: an empty part, an extra slash, a wildcard, a
  // leading dot, "." or "..", no slash at all, or a space or percent sign.
  for (const char* id :
       {"g//hd", "a/b/hd", "*/hd", ".x/hd", "g/..", "g/.", "/hd", "g/", "hd", "g/h d", "g/h%d"}) {
    SCOPED_TRACE(id);
    // r2 is free, so the id is the only possible reason for the refusal.
    json::Value body = {{"id", id}, {"name", "x"}, {"receiver", "r2"}};
    RawResponse r = Call("POST", "/api/ott/channel", body.dump());
    EXPECT_EQ(r.status, 422);
    EXPECT_EQ(r.body, "Unprocessable Entity");
  }
  struct GroupCase {
    const char* group;
    const char* variant;
    const char* old_name;
  };
  // The first four rows carry a bad group id, the next four a bad variant name, and the last three
  // a bad old_name on an otherwise valid variant.
  const GroupCase groups[] = {
      {"a/b", "hd", ""},    {"*", "hd", ""},    {".x", "hd", ""},   {"", "hd", ""},
      {"g2", "..", ""},     {"g2", "h/d", ""},  {"g2", "", ""},     {"g2", "*", ""},
      {"g", "hd", "../hd"}, {"g", "hd", "h/d"}, {"g", "hd", ".hd"},
  };
  for (const GroupCase& gc : groups) {
    json::Value variant = {{"enable", true}, {"receiver", "r3"}};
    if (*gc.old_name != '\0') variant["old_name"] = gc.old_name;
    json::Value body = {
        {"id", gc.group}, {"enable", true}, {"name", "x"}, {"variants", {{gc.variant, variant}}}};
    for (const char* method : {"POST", "PUT"}) {
      // An old_name only means something when renaming within an existing group, so those rows are
      // sent as updates only.
      if (std::string_view(method) == "POST" && *gc.old_name != '\0') continue;
      SCOPED_TRACE(::testing::Message() << method << " " << body.dump());
      RawResponse r = Call(method, "/api/ott/channelGroup?id=g", body.dump());
      EXPECT_EQ(r.status, 422);
    }
  }
  EXPECT_EQ(FileText(), before);
  EXPECT_EQ(m->Snapshot().channels.size(), 1u);
  // A refused PUT on group g must not stop g/hd, which belongs to that group.
  EXPECT_TRUE(m->IsChannelActive("g/hd"));
}

TEST_F(ChannelRoutesTest, ReceiverConflicts) {
  Create("g/a", "r1");
  Create("g/b", "r2");
  const std::string before = FileText();
  // Neither a new channel nor an update may take r1 while g/a holds it. Both refusals leave the
  // file and g/b's receiver as they were.
  EXPECT_EQ(Call("POST", "/api/ott/channel", R"({"id":"g/c","name":"c","receiver":"r1"})").status, 409);
  EXPECT_EQ(Call("PUT", "/api/ott/channel?id=g/b", R"({"name":"b","enable":true,"receiver":"r1"})").status,
            409);
  EXPECT_EQ(FileText(), before);
  EXPECT_EQ(Stored("g/b").receiver, "r2");
  // A channel keeps its own receiver through an update.
  EXPECT_EQ(
      Call("PUT", "/api/ott/channel?id=g/a", R"({"name":"renamed","enable":true,"receiver":"r1"})").status,
      204);
  EXPECT_EQ(FileChannels()["g/a"]["name"], "renamed");
  EXPECT_TRUE(m->IsChannelActive("g/a"));
  // Two variants of one group on one receiver, and a variant on a receiver of a channel the
  // edit does not touch.
  EXPECT_EQ(
      Call(
          "POST", "/api/ott/channelGroup",
          R"({"id":"x","enable":true,"name":"X","variants":{"hd":{"enable":true,"receiver":"r3"},"sd":{"enable":true,"receiver":"r3"}}})")
          .status,
      409);
  EXPECT_EQ(Call("POST", "/api/ott/channelGroup",
                 R"({"id":"x","enable":true,"name":"X","variants":{"hd":{"enable":true,"receiver":"r2"}}})")
                .status,
            409);
  // Neither refused group create may leave x/hd running.
  EXPECT_FALSE(m->IsChannelActive("x/hd"));
}

TEST_F(ChannelRoutesTest, ReceiverOnlyChangeMovesTheRunningChannel) {
  Create("g/hd", "r1");
  auto inst = Active("g/hd");
  ASSERT_TRUE(inst);
  // A restart builds a new variant, so keeping this pointer tells a move apart from a restart even
  // when the instance object is the same.
  auto variant = inst->variant;
  // The body changes the receiver and adds a programme-guide id; neither change may restart the
  // channel.
  RawResponse r = Call("PUT", "/api/ott/channel?id=g/hd",
                       R"({"enable":true,"name":"Name g/hd","receiver":"r2","tvg_id":7})");
  ASSERT_EQ(r.status, 204) << r.body;
  auto moved = Active("g/hd");
  EXPECT_EQ(moved, inst);
  EXPECT_EQ(moved->variant, variant) << "the channel was restarted";
  // The running instance now holds r2's receiver object. r1 goes back to its discard sink, and r2
  // feeds the same segmenter as before.
  EXPECT_EQ(moved->r, testing::ReceiverOf(*m, "r2"));
  EXPECT_EQ(moved->config.receiver, "r2");
  EXPECT_FALSE(Feeds("r1"));
  EXPECT_TRUE(Feeds("r2"));
  EXPECT_EQ(FileChannels()["g/hd"]["receiver"], "r2");
  EXPECT_EQ(FileChannels()["g/hd"]["tvg_id"], 7);

  // Any other change restarts it with the new settings.
  r = Call("PUT", "/api/ott/channel?id=g/hd", R"({"enable":true,"name":"Other","receiver":"r2"})");
  ASSERT_EQ(r.status, 204) << r.body;
  auto restarted = Active("g/hd");
  ASSERT_TRUE(restarted);
  // A name change builds a new variant even though the receiver is unchanged.
  EXPECT_NE(restarted->variant, variant);
  EXPECT_EQ(restarted->config.name, "Other");
  EXPECT_TRUE(Feeds("r2"));

  // Saving it unchanged leaves it as it runs, and the file as it is.
  const std::string before = FileText();
  r = Call("PUT", "/api/ott/channel?id=g/hd", R"({"enable":true,"name":"Other","receiver":"r2"})");
  ASSERT_EQ(r.status, 204);
  // Sending the same settings again keeps both the running instance and the file text.
  EXPECT_EQ(Active("g/hd"), restarted);
  EXPECT_EQ(FileText(), before);

  // Disabling stops it.
  r = Call("PUT", "/api/ott/channel?id=g/hd", R"({"enable":false,"name":"Other","receiver":"r2"})");
  ASSERT_EQ(r.status, 204);
  EXPECT_FALSE(m->IsChannelActive("g/hd"));
  // A disabled update stops the channel and detaches r2.
  EXPECT_FALSE(Feeds("r2"));
}

// A move to a receiver that cannot be used fails before the running channel is touched. It keeps
// the same instance, receiver and sink, and neither the file nor the stored configuration changes.
TEST_F(ChannelRoutesTest, MoveToAnUnusableReceiverKeepsTheOldOne) {
  Create("g/hd", "r1");
  auto inst = Active("g/hd");
  const std::string before = FileText();
  struct Case {
    const char* receiver;
    const char* text;
  };
  // "late" is enabled but was never started, so the error comes from the channel's attach and
  // carries the wrapped text.
  const Case cases[] = {
      {"nowhere", "receiver not found"},
      {"off", "receiver is disabled"},
      {"late", "error in channel receiver: receiver is not started"},
      {"", "receiver is not defined"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.receiver);
    json::Value body = {{"enable", true}, {"name", "Name g/hd"}, {"receiver", c.receiver}};
    RawResponse r = Call("PUT", "/api/ott/channel?id=g/hd", body.dump());
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.body, c.text);
    EXPECT_EQ(Active("g/hd"), inst);
    EXPECT_EQ(inst->r, testing::ReceiverOf(*m, "r1"));
    EXPECT_EQ(inst->config.receiver, "r1");
    EXPECT_TRUE(Feeds("r1"));
  }
  EXPECT_EQ(FileText(), before);
  EXPECT_EQ(Stored("g/hd").receiver, "r1");
}

// A change that needs a restart stops the channel first. When the new start fails, the old
// settings are started again as a new instance, and the file and the stored name stay as they
// were.
TEST_F(ChannelRoutesTest, FailedUpdateRestartsTheChannelThatRan) {
  Create("g/hd", "r1");
  auto inst = Active("g/hd");
  const std::string before = FileText();
  // A new name restarts the channel; its start on a disabled receiver fails.
  RawResponse r = Call("PUT", "/api/ott/channel?id=g/hd", R"({"enable":true,"name":"New","receiver":"off"})");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, "receiver is disabled");
  auto again = Active("g/hd");
  ASSERT_TRUE(again) << "the channel that ran before is not running again";
  EXPECT_NE(again, inst);
  EXPECT_EQ(again->config.name, "Name g/hd");
  EXPECT_EQ(again->config.receiver, "r1");
  EXPECT_TRUE(Feeds("r1"));
  EXPECT_EQ(FileText(), before);
  EXPECT_EQ(Stored("g/hd").name, "Name g/hd");
}

// With failSave set every change below reaches the save and fails there, answering 500. Each case
// must leave the channels, their receivers, the sinks and the file exactly as they were before the
// call.
TEST_F(ChannelRoutesTest, FailedWriteTakesTheChangeBack) {
  Create("g/hd", "r1");
  Create("g/sd", "r2");
  auto inst = Active("g/hd");
  const std::string before = FileText();
  failSave = true;
  struct Case {
    const char* method;
    const char* target;
    const char* body;
  };
  // The cases cover a move, a restart, a create, a delete, a stop, a group create, a group update
  // whose new name restarts both variants, and a group delete.
  const Case cases[] = {
      // A move, taken back in place.
      {"PUT", "/api/ott/channel?id=g/hd", R"({"enable":true,"name":"Name g/hd","receiver":"r3"})"},
      {"PUT", "/api/ott/channel?id=g/hd", R"({"enable":true,"name":"New","receiver":"r1"})"},
      {"POST", "/api/ott/channel", R"({"id":"g/ld","enable":true,"name":"x","receiver":"r3"})"},
      {"DELETE", "/api/ott/channel?id=g/hd", ""},
      {"POST", "/api/ott/channel/stop?id=g/hd", ""},
      {"POST", "/api/ott/channelGroup",
       R"({"id":"x","enable":true,"name":"X","variants":{"hd":{"enable":true,"receiver":"r3"}}})"},
      {"PUT", "/api/ott/channelGroup?id=g",
       R"({"id":"g","enable":true,"name":"G","variants":{"hd":{"enable":true,"receiver":"r1","old_name":"hd"},"sd":{"enable":true,"receiver":"r2","old_name":"sd"}}})"},
      {"DELETE", "/api/ott/channelGroup?id=g", ""},
  };
  bool first = true;
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.method << " " << c.target << " " << c.body);
    RawResponse r = Call(c.method, c.target, c.body);
    // Only the first case, a move, is taken back in place with the same instance. Later cases that
    // stopped or restarted g/hd bring it back as a new instance, so identity is checked just once.
    if (first) {
      EXPECT_EQ(Active("g/hd"), inst);
    }
    first = false;
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(r.body, "Internal Server Error");
    EXPECT_EQ(FileText(), before);
    EXPECT_EQ(m->Snapshot().channels.size(), 2u);
    EXPECT_EQ(Stored("g/hd").name, "Name g/hd");
    EXPECT_EQ(Stored("g/hd").receiver, "r1");
    EXPECT_TRUE(m->IsChannelActive("g/hd"));
    EXPECT_TRUE(m->IsChannelActive("g/sd"));
    EXPECT_FALSE(m->IsChannelActive("g/ld"));
    EXPECT_FALSE(m->IsChannelActive("x/hd"));
    auto now = Active("g/hd");
    ASSERT_TRUE(now);
    EXPECT_EQ(now->config.name, "Name g/hd");
    EXPECT_EQ(now->config.receiver, "r1");
    EXPECT_TRUE(Feeds("r1"));
    EXPECT_TRUE(Feeds("r2"));
    // r3 was the target of a move and the receiver of two refused creates, and it must end up with
    // no channel attached.
    EXPECT_FALSE(Feeds("r3"));
  }
}

TEST_F(ChannelRoutesTest, GroupCreateRenameAndRecreate) {
  RawResponse r = Call(
      "POST", "/api/ott/channelGroup",
      R"({"id":"g","enable":true,"name":"G","storage":"","tvg_id":3,"media_access":"m","variants":{"hd":{"enable":true,"receiver":"r1"},"sd":{"enable":true,"receiver":"r2"},"ld":{"enable":false,"receiver":"r3"}}})");
  ASSERT_EQ(r.status, 204) << r.body;
  EXPECT_TRUE(m->IsChannelActive("g/hd"));
  EXPECT_TRUE(m->IsChannelActive("g/sd"));
  EXPECT_FALSE(m->IsChannelActive("g/ld"));
  json::Value ch = FileChannels();
  EXPECT_EQ(ch.size(), 3u);
  // The variant entry carries the group's name and guide id. Neither the empty storage nor
  // media_access appears in it.
  EXPECT_EQ(ch["g/hd"].dump(), R"({"enable":true,"name":"G","receiver":"r1","tvg_id":3})");
  EXPECT_EQ(ch["g/ld"]["enable"], false);
  // Creating a group whose id is already in use is a conflict, even on a free receiver.
  EXPECT_EQ(Call("POST", "/api/ott/channelGroup",
                 R"({"id":"g","enable":true,"name":"G","variants":{"hd":{"enable":true,"receiver":"r4"}}})")
                .status,
            409);

  auto sd = Active("g/sd");
  // Rename hd to fhd; sd and ld are kept as they are.
  r = Call(
      "PUT", "/api/ott/channelGroup?id=g",
      R"({"id":"g","enable":true,"name":"G","tvg_id":3,"variants":{"fhd":{"enable":true,"receiver":"r1","old_name":"hd"},"sd":{"enable":true,"receiver":"r2","old_name":"sd"},"ld":{"enable":false,"receiver":"r3","old_name":"ld"}}})");
  ASSERT_EQ(r.status, 204) << r.body;
  EXPECT_FALSE(m->IsChannelActive("g/hd"));
  EXPECT_TRUE(m->IsChannelActive("g/fhd"));
  // old_name carries a variant over. sd keeps its instance, while hd is removed and started as
  // fhd.
  EXPECT_EQ(Active("g/sd"), sd) << "an unchanged variant was restarted";
  ch = FileChannels();
  EXPECT_FALSE(ch.contains("g/hd"));
  EXPECT_EQ(ch["g/fhd"]["receiver"], "r1");
  EXPECT_EQ(ch.size(), 3u);

  // A programme-guide change leaves the variants running as they are.
  r = Call(
      "PUT", "/api/ott/channelGroup?id=g",
      R"({"id":"g","enable":true,"name":"G","tvg_id":4,"variants":{"fhd":{"enable":true,"receiver":"r1","old_name":"fhd"},"sd":{"enable":true,"receiver":"r2","old_name":"sd"},"ld":{"enable":false,"receiver":"r3","old_name":"ld"}}})");
  ASSERT_EQ(r.status, 204) << r.body;
  EXPECT_EQ(Active("g/sd"), sd);
  EXPECT_EQ(FileChannels()["g/sd"]["tvg_id"], 4);

  // Without old names every listed variant is removed and made anew; ld, not listed, goes.
  auto fhd = Active("g/fhd");
  r = Call(
      "PUT", "/api/ott/channelGroup?id=g",
      R"({"id":"g","enable":true,"name":"G2","variants":{"fhd":{"enable":true,"receiver":"r1"},"sd":{"enable":true,"receiver":"r2"}}})");
  ASSERT_EQ(r.status, 204) << r.body;
  ASSERT_TRUE(Active("g/fhd"));
  ASSERT_TRUE(Active("g/sd"));
  // Listed variants without old names are deleted and created again, so both get new instances and
  // the new group name.
  EXPECT_NE(Active("g/fhd"), fhd);
  EXPECT_NE(Active("g/sd"), sd);
  EXPECT_EQ(Active("g/sd")->config.name, "G2");
  EXPECT_TRUE(Feeds("r1"));
  EXPECT_TRUE(Feeds("r2"));
  ch = FileChannels();
  EXPECT_EQ(ch.size(), 2u);
  EXPECT_EQ(ch["g/sd"]["name"], "G2");
  EXPECT_FALSE(ch.contains("g/ld"));

  // Receivers swapped between two variants: both restart, each on the other's receiver.
  r = Call(
      "PUT", "/api/ott/channelGroup?id=g",
      R"({"id":"g","enable":true,"name":"G2","variants":{"fhd":{"enable":true,"receiver":"r2","old_name":"fhd"},"sd":{"enable":true,"receiver":"r1","old_name":"sd"}}})");
  ASSERT_EQ(r.status, 204) << r.body;
  // Each swapped variant must end up on the other's receiver, and both receivers must still be
  // fed.
  EXPECT_EQ(Active("g/fhd")->r, testing::ReceiverOf(*m, "r2"));
  EXPECT_EQ(Active("g/sd")->r, testing::ReceiverOf(*m, "r1"));
  EXPECT_TRUE(Feeds("r1"));
  EXPECT_TRUE(Feeds("r2"));

  // An old name that names no channel.
  const std::string before = FileText();
  r = Call(
      "PUT", "/api/ott/channelGroup?id=g",
      R"({"id":"g","enable":true,"name":"G2","variants":{"fhd":{"enable":true,"receiver":"r2","old_name":"nope"},"sd":{"enable":true,"receiver":"r1","old_name":"sd"}}})");
  // One unknown old_name refuses the whole update with 404, so sd's valid entry is not applied
  // either.
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(FileText(), before);
  EXPECT_TRUE(m->IsChannelActive("g/fhd"));
  EXPECT_TRUE(m->IsChannelActive("g/sd"));
}

// A group with one bad variant is refused as a whole. No variant starts, r1 stays unfed, and no
// channel is stored.
TEST_F(ChannelRoutesTest, GroupCreateRefusals) {
  struct Case {
    const char* body;
    int status;
    const char* text;
  };
  // The first two cases lack the name or the variants (422). The last two have one variant without
  // a receiver and one on the disabled receiver (400).
  const Case cases[] = {
      {R"({"id":"g","enable":true,"variants":{"hd":{"enable":true,"receiver":"r1"}}})", 422,
       "Unprocessable Entity"},
      {R"({"id":"g","enable":true,"name":"G"})", 422, "Unprocessable Entity"},
      {R"({"id":"g","enable":true,"name":"G","variants":{"hd":{"enable":true}}})", 400,
       "receiver is not defined"},
      {R"({"id":"g","enable":true,"name":"G","variants":{"hd":{"enable":true,"receiver":"r1"},"sd":{"enable":true,"receiver":"off"}}})",
       400, "receiver is disabled"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    RawResponse r = Call("POST", "/api/ott/channelGroup", c.body);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.text);
    EXPECT_FALSE(m->IsChannelActive("g/hd"));
    EXPECT_FALSE(Feeds("r1"));
    EXPECT_TRUE(m->Snapshot().channels.empty());
  }
  // A disabled group stores its variants as they are and starts none.
  RawResponse r =
      Call("POST", "/api/ott/channelGroup",
           R"({"id":"g","enable":false,"name":"G","variants":{"hd":{"enable":true,"receiver":"r1"}}})");
  // A disabled group starts nothing, but each variant's own flag is written as it was sent.
  ASSERT_EQ(r.status, 204);
  EXPECT_FALSE(m->IsChannelActive("g/hd"));
  EXPECT_EQ(FileChannels()["g/hd"]["enable"], true);
}

TEST_F(ChannelRoutesTest, GroupEnableSwitchesEveryVariant) {
  ASSERT_EQ(
      Call(
          "POST", "/api/ott/channelGroup",
          R"({"id":"g","enable":false,"name":"G","variants":{"hd":{"enable":false,"receiver":"r1"},"sd":{"enable":false,"receiver":"r2"}}})")
          .status,
      204);
  EXPECT_FALSE(m->IsChannelActive("g/hd"));
  // Switching the group on turns on every variant, whatever each says.
  RawResponse r = Call(
      "PUT", "/api/ott/channelGroup?id=g",
      R"({"id":"g","enable":true,"name":"G","variants":{"hd":{"enable":false,"receiver":"r1","old_name":"hd"},"sd":{"enable":true,"receiver":"r2","old_name":"sd"}}})");
  ASSERT_EQ(r.status, 204) << r.body;
  EXPECT_TRUE(m->IsChannelActive("g/hd"));
  EXPECT_TRUE(m->IsChannelActive("g/sd"));
  // The variant's own false flag is overridden and written as true when the group is switched on.
  EXPECT_EQ(FileChannels()["g/hd"]["enable"], true);
  // While it stays on, each variant follows its own switch.
  r = Call(
      "PUT", "/api/ott/channelGroup?id=g",
      R"({"id":"g","enable":true,"name":"G","variants":{"hd":{"enable":false,"receiver":"r1","old_name":"hd"},"sd":{"enable":true,"receiver":"r2","old_name":"sd"}}})");
  ASSERT_EQ(r.status, 204) << r.body;
  EXPECT_FALSE(m->IsChannelActive("g/hd"));
  EXPECT_TRUE(m->IsChannelActive("g/sd"));
  // hd stops and releases r1, while sd keeps running.
  EXPECT_FALSE(Feeds("r1"));
  // Switching it off turns every variant off.
  r = Call(
      "PUT", "/api/ott/channelGroup?id=g",
      R"({"id":"g","enable":false,"name":"G","variants":{"hd":{"enable":true,"receiver":"r1","old_name":"hd"},"sd":{"enable":true,"receiver":"r2","old_name":"sd"}}})");
  ASSERT_EQ(r.status, 204) << r.body;
  EXPECT_FALSE(m->IsChannelActive("g/hd"));
  EXPECT_FALSE(m->IsChannelActive("g/sd"));
  // Every variant's flag is written as false, whatever the request said for it.
  EXPECT_EQ(FileChannels()["g/sd"]["enable"], false);
}

TEST_F(ChannelRoutesTest, FailedGroupUpdateRestartsWhatItStopped) {
  ASSERT_EQ(
      Call(
          "POST", "/api/ott/channelGroup",
          R"({"id":"g","enable":true,"name":"G","variants":{"hd":{"enable":true,"receiver":"r1"},"sd":{"enable":true,"receiver":"r2"}}})")
          .status,
      204);
  auto hd = Active("g/hd");
  auto sd = Active("g/sd");
  const std::string before = FileText();
  // Captures the log so the test can check that the restore after the failed start reports no
  // error.
  base::testing::LogCapture log;
  // The new name restarts both; sd's start on a disabled receiver fails.
  RawResponse r = Call(
      "PUT", "/api/ott/channelGroup?id=g",
      R"({"id":"g","enable":true,"name":"G2","variants":{"hd":{"enable":true,"receiver":"r1","old_name":"hd"},"sd":{"enable":true,"receiver":"off","old_name":"sd"}}})");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, "receiver is disabled");
  EXPECT_EQ(FileText(), before);
  for (const char* key : {"g/hd", "g/sd"}) {
    auto inst = Active(key);
    ASSERT_TRUE(inst) << key << " is not running again";
    EXPECT_EQ(inst->config.name, "G");
  }
  // Both variants were stopped for the new name, so each was brought back as a new instance with
  // the old name G, on its old receiver.
  EXPECT_NE(Active("g/hd"), hd);
  EXPECT_NE(Active("g/sd"), sd);
  EXPECT_EQ(Active("g/sd")->r, testing::ReceiverOf(*m, "r2"));
  EXPECT_TRUE(Feeds("r1"));
  EXPECT_TRUE(Feeds("r2"));
  EXPECT_FALSE(log.Has("restoreChannel error"));
}

TEST_F(ChannelRoutesTest, FailedRestoreIsLogged) {
  ASSERT_EQ(
      Call(
          "POST", "/api/ott/channelGroup",
          R"({"id":"g","enable":true,"name":"G","variants":{"hd":{"enable":true,"receiver":"r1"},"sd":{"enable":true,"receiver":"r2"}}})")
          .status,
      204);
  // hd's old receiver becomes unusable, so when sd's new start fails, hd cannot be restored.
  testing::Edit(*m, [](Config& cfg) { cfg.receivers["r1"]->enable = false; });
  base::testing::LogCapture log;
  RawResponse r = Call(
      "PUT", "/api/ott/channelGroup?id=g",
      R"({"id":"g","enable":true,"name":"G2","variants":{"hd":{"enable":true,"receiver":"r3","old_name":"hd"},"sd":{"enable":true,"receiver":"off","old_name":"sd"}}})");
  EXPECT_EQ(r.status, 400);
  // The restore of hd on the now disabled r1 fails and is logged under the group update's name.
  // The request still answers with the first start error.
  EXPECT_TRUE(log.Has("apiChannelGroupUpdate restoreChannel error: receiver is disabled")) << log.All();
  // sd's own restore on r2 still happens even though hd's restore failed.
  EXPECT_TRUE(m->IsChannelActive("g/sd"));
  // Enables r1 again through a configuration edit.
  testing::Edit(*m, [](Config& cfg) { cfg.receivers["r1"]->enable = true; });
}

TEST_F(ChannelRoutesTest, GroupDelete) {
  Create("g/hd", "r1");
  Create("g/sd", "r2");
  Create("g2/hd", "r3");
  Create("gx/hd", "r4");
  // A group delete removes only channels whose group part equals the id exactly; g2 and gx share
  // the prefix and are kept.
  EXPECT_EQ(Call("DELETE", "/api/ott/channelGroup?id=g").status, 204);
  EXPECT_FALSE(m->IsChannelActive("g/hd"));
  EXPECT_FALSE(m->IsChannelActive("g/sd"));
  EXPECT_TRUE(m->IsChannelActive("g2/hd"));
  EXPECT_TRUE(m->IsChannelActive("gx/hd"));
  json::Value ch = FileChannels();
  EXPECT_EQ(ch.size(), 2u);
  EXPECT_TRUE(ch.contains("g2/hd"));
  EXPECT_TRUE(ch.contains("gx/hd"));
  const std::string before = FileText();
  EXPECT_EQ(Call("DELETE", "/api/ott/channelGroup?id=g").status, 404);
  // A full channel id is not a group id, so it deletes nothing here.
  EXPECT_EQ(Call("DELETE", "/api/ott/channelGroup?id=g2/hd").status, 404);
  EXPECT_EQ(FileText(), before);
}

// Adds helpers that push segments into a running channel and wait for them to appear in its local
// archive.
class ChannelArchiveTest : public ChannelRoutesTest {
 protected:
  // Appends `n` segments, each starting 3 s after the one before, to a running channel.
  void FeedArchive(const std::string& key, int n) {
    auto inst = Active(key);
    ASSERT_TRUE(inst) << key;
    for (int i = 0; i < n; ++i) {
      // Each segment comes from the running variant, so segments only reach the archive of the
      // channel as it runs now.
      std::shared_ptr<channel::segment::Segment> s = inst->variant->CreateSegment();
      // One transport stream packet: 188 bytes starting with the sync byte 0x47.
      std::string body(188, '\xFF');
      body[0] = '\x47';
      (void)s->Write(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(body.data()), body.size()));
      // start_ is a fixture member, so successive calls continue one timeline. For example, three
      // segments at t, t+3s and t+6s, and the next call starts at t+9s.
      s->StartTime = start_;
      s->Duration = std::chrono::seconds(3);
      start_ += std::chrono::seconds(3);
      inst->variant->AppendSegment(s);
    }
  }
  // Writes three segments into the running channel's archive and gives back its directory.
  fs::path Archive(const std::string& key, const fs::path& location) {
    FeedArchive(key, 3);
    fs::path d = location / key;
    // The archive is written in the background, so the helper waits until the index and all three
    // segment files exist.
    EXPECT_TRUE(base::testing::WaitFor([&] { return fs::exists(d / "index.json") && SegmentFiles(d) == 3; }))
        << d;
    return d;
  }
  static size_t SegmentFiles(const fs::path& d) {
    size_t n = 0;
    // With an error code, a missing or unreadable directory ends the loop and counts as 0 instead
    // of throwing.
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(d, ec))
      if (e.path().extension() == ".ts") ++n;
    return n;
  }

  // Starts ten minutes in the past, so every fed segment begins before now.
  std::chrono::system_clock::time_point start_ = std::chrono::system_clock::now() - std::chrono::minutes(10);
};

TEST_F(ChannelArchiveTest, StorageChangeRemovesTheOldArchiveAfterTheNewOneRuns) {
  Create("g/hd", "r1", true, "s1");
  Create("g/sd", "r2", true, "s1");
  // Both variants archive under dir/a, as dir/a/g/hd and dir/a/g/sd, with three segments each.
  fs::path old = Archive("g/hd", dir / "a");
  fs::path sibling = Archive("g/sd", dir / "a");
  ASSERT_EQ(SegmentFiles(old), 3u);
  // Not the archive's own: it stays, and so does the directory that holds it.
  std::ofstream(old / "notes.txt") << "keep";

  RawResponse r = Call("PUT", "/api/ott/channel?id=g/hd",
                       R"({"enable":true,"name":"Name g/hd","storage":"s2","receiver":"r1"})");
  ASSERT_EQ(r.status, 204) << r.body;
  auto inst = Active("g/hd");
  ASSERT_TRUE(inst);
  // The instance must hold the very storage object named s2 in the configuration.
  EXPECT_EQ(inst->storage, m->Snapshot().storages.at("s2"));
  EXPECT_TRUE(fs::exists(dir / "b/g/hd")) << "the new archive is not open";
  // Only the files the archive owns are removed from the old location: the index and the segments.
  // The foreign file keeps the directory alive.
  EXPECT_FALSE(fs::exists(old / "index.json"));
  EXPECT_EQ(SegmentFiles(old), 0u);
  EXPECT_TRUE(fs::exists(old / "notes.txt"));
  EXPECT_EQ(SegmentFiles(sibling), 3u) << "another variant's archive was touched";
  EXPECT_EQ(FileChannels()["g/hd"]["storage"], "s2");

  // Deleting a channel removes its archive, and the group's directory once it is empty.
  EXPECT_EQ(Call("DELETE", "/api/ott/channel?id=g/sd").status, 204);
  // Deleting through the channel route removes the archive directory, but dir/a/g still holds
  // g/hd's foreign file and stays.
  EXPECT_FALSE(fs::exists(sibling));
  EXPECT_TRUE(fs::exists(dir / "a/g")) << "the directory with the foreign file went";
}

// A storage change whose location is the same directory keeps the archive in place, and later
// segments keep landing there.
TEST_F(ChannelArchiveTest, SameDirectoryKeepsTheArchive) {
  Create("g/hd", "r1", true, "s1");
  fs::path d = Archive("g/hd", dir / "a");
  RawResponse r = Call("PUT", "/api/ott/channel?id=g/hd",
                       R"({"enable":true,"name":"Name g/hd","storage":"s1same","receiver":"r1"})");
  ASSERT_EQ(r.status, 204) << r.body;
  ASSERT_TRUE(m->IsChannelActive("g/hd"));
  EXPECT_TRUE(fs::exists(d / "index.json"));
  EXPECT_EQ(SegmentFiles(d), 3u);
  EXPECT_EQ(FileChannels()["g/hd"]["storage"], "s1same");
  // The channel goes on writing there.
  FeedArchive("g/hd", 2);
  // The two new segments continue start_'s timeline and join the three kept ones: 3 + 2 = 5 files.
  EXPECT_TRUE(base::testing::WaitFor([&] { return SegmentFiles(d) == 5u; }));
}

// Neither a failed start, a failed save nor a failed group delete may remove the archive. Only the
// successful group delete at the end removes it, along with the then empty group directory.
TEST_F(ChannelArchiveTest, FailedUpdateKeepsTheArchive) {
  Create("g/hd", "r1", true, "s1");
  fs::path d = Archive("g/hd", dir / "a");
  RawResponse r = Call("PUT", "/api/ott/channel?id=g/hd",
                       R"({"enable":true,"name":"Name g/hd","storage":"s2","receiver":"off"})");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(SegmentFiles(d), 3u);
  failSave = true;
  r = Call("PUT", "/api/ott/channel?id=g/hd",
           R"({"enable":true,"name":"Name g/hd","storage":"s2","receiver":"r1"})");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(SegmentFiles(d), 3u);
  EXPECT_TRUE(fs::exists(d / "index.json"));
  r = Call("DELETE", "/api/ott/channelGroup?id=g");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(SegmentFiles(d), 3u);
  ASSERT_TRUE(m->IsChannelActive("g/hd"));
  // After the failed storage change the channel still runs on the s1 storage object.
  EXPECT_EQ(Active("g/hd")->storage, m->Snapshot().storages.at("s1"));
  failSave = false;
  EXPECT_EQ(Call("DELETE", "/api/ott/channelGroup?id=g").status, 204);
  EXPECT_FALSE(fs::exists(d));
  EXPECT_FALSE(fs::exists(dir / "a/g"));
}

// Leaving sd out of a group update deletes that channel but keeps its archive, unlike the channel
// delete route. hd changes storage, so its old archive is removed.
TEST_F(ChannelArchiveTest, GroupUpdateRemovesTheArchiveOfAChangedStorageOnly) {
  ASSERT_EQ(
      Call(
          "POST", "/api/ott/channelGroup",
          R"({"id":"g","enable":true,"name":"G","storage":"s1","variants":{"hd":{"enable":true,"receiver":"r1"},"sd":{"enable":true,"receiver":"r2"}}})")
          .status,
      204);
  fs::path hd = Archive("g/hd", dir / "a");
  fs::path sd = Archive("g/sd", dir / "a");
  // sd is left out of the edit (deleted: its archive stays); hd moves to s2.
  RawResponse r = Call(
      "PUT", "/api/ott/channelGroup?id=g",
      R"({"id":"g","enable":true,"name":"G","storage":"s2","variants":{"hd":{"enable":true,"receiver":"r1","old_name":"hd"}}})");
  ASSERT_EQ(r.status, 204) << r.body;
  EXPECT_FALSE(m->IsChannelActive("g/sd"));
  EXPECT_TRUE(m->IsChannelActive("g/hd"));
  EXPECT_FALSE(fs::exists(hd));
  EXPECT_EQ(SegmentFiles(sd), 3u);
}

}  // namespace
}  // namespace vexa::core::ott
