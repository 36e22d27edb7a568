#pragma once
// Shared pieces of the OTT manager's tests: a manager with a dummy receiver and channels on it,
// segments fed straight into a running channel's variant, requests answered by a web
// application without a socket, and the fixtures of the management routes: a real api server
// with the real authentication middleware, and a manager behind it whose changes are saved to
// a file.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "core/config/change.h"
#include "core/ott/manager.h"
#include "core/server/web/app.h"
#include "core/server/web/testing/client.h"
#include "core/user/crypto.h"
#include "core/user/manager.h"
#include "core/user/routes.h"

namespace vexa::core::ott::testing {

inline std::shared_ptr<receiver::Receiver> DummyReceiver(bool enable = true) {
  auto r = std::make_shared<receiver::Receiver>();
  r->enable = enable;
  r->name = "dummy";
  r->source = "dummy://";
  return r;
}

inline Channel MakeChannel(std::string receiver, bool enable = true) {
  Channel c;
  c.enable = enable;
  c.name = "Test";
  c.receiver = std::move(receiver);
  return c;
}

// Edits a manager's configuration as a change does (in memory: no application owns it).
inline void Edit(Manager& m, const std::function<void(Config&)>& edit) {
  Status s = m.Change([&edit](Config& c) -> Result<bool> {
    edit(c);
    return true;
  });
  ASSERT_TRUE(s.ok()) << s.error().Text();
}

// A configured receiver of a manager.
inline std::shared_ptr<receiver::Receiver> ReceiverOf(const Manager& m, const std::string& id) {
  Config c = m.Snapshot();
  auto it = c.receivers.find(id);
  return it == c.receivers.end() ? nullptr : it->second;
}

inline HlsAccess DefaultHls() {
  HlsAccess h;
  h.segment_duration = 3;
  h.segment_playlist_count = 8;
  h.pause_storage_duration = 30;
  return h;
}

// Appends `n` segments of `bytes` transport packets each (3 s, starting now) to a variant.
inline void Feed(channel::Variant& v, int n, int packets = 10) {
  for (int i = 0; i < n; ++i) {
    std::shared_ptr<channel::segment::Segment> s = v.CreateSegment();
    std::string body(static_cast<size_t>(packets) * 188, '\xFF');
    for (int p = 0; p < packets; ++p) body[static_cast<size_t>(p) * 188] = '\x47';
    (void)s->Write(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(body.data()), body.size()));
    s->StartTime = std::chrono::system_clock::now();
    s->Duration = std::chrono::seconds(3);
    v.AppendSegment(s);
  }
}

inline server::web::ResponseData Request(const server::web::App& app, std::string target,
                                         std::vector<server::web::Header> headers = {},
                                         std::string remote_ip = "127.0.0.1") {
  server::web::RequestData r;
  r.method = "GET";
  r.target = std::move(target);
  r.headers = std::move(headers);
  if (r.headers.empty()) r.headers.push_back({"Host", "viewer.example:8200"});
  r.remote_ip = std::move(remote_ip);
  return app.Handle(std::move(r));
}

// The whole body of an answer, streamed or not; the stream is finished (and released).
inline std::string Body(server::web::ResponseData& res) {
  if (!res.stream) return res.body;
  std::string out;
  for (;;) {
    auto next = res.stream->next();
    EXPECT_TRUE(next.ok());
    if (!next.ok() || !next->has_value()) break;
    for (auto b : (*next)->buffers) out.append(reinterpret_cast<const char*>(b.data()), b.size());
  }
  res.stream.reset();
  return out;
}

inline std::string Header(const server::web::ResponseData& res, std::string_view name) {
  for (const auto& h : res.headers) {
    if (h.name == name) return h.value;
  }
  return "";
}

// An api server on a loopback port of its own with the real authentication middleware, the
// administrator "adm" (password "adminpw") and the observer "obs" (password "obspw"), and the
// routes a test registers.
class ApiTest : public ::testing::Test {
 protected:
  static constexpr const char* kAdmin = "adm:adminpw";
  static constexpr const char* kObserver = "obs:obspw";

  void SetUp() override {
    users = std::make_shared<user::Manager>();
    AddUser("adm", "adminpw", user::Role::admin);
    AddUser("obs", "obspw", user::Role::observer);
    users->Start([]() -> vexa::Status { return vexa::Ok(); });
  }

  void TearDown() override { StopApi(); }

  // Starts the api server (again, when it runs) with the routes `routes` registers.
  void StartApi(const std::function<void(server::web::App&)>& routes) {
    StopApi();
    server::web::Config config;
    config.app_name = "Vexa: api";
    app = server::web::App::New(config);
    app->Use(user::AuthMiddleware(users));
    routes(*app);
    auto ln = server::web::Listener::Open("127.0.0.1:0");
    ASSERT_TRUE(ln.ok()) << ln.error().Text();
    listener = *ln;
    ASSERT_TRUE(app->Start(*listener).ok());
  }

  void StopApi() {
    if (app && listener) {
      EXPECT_TRUE(app->Shutdown(std::chrono::seconds(5)).ok());
    }
    app.reset();
    listener.reset();
  }

  void AddUser(const std::string& id, const std::string& pw, user::Role role) {
    user::User u;
    u.enable = true;
    u.role = role;
    u.SetPassword(pw);
    json::Value entry = json::Value::object();
    json::Put(entry, id, u);
    from_json(entry, *users);  // as loading the file does
  }

  // One request on a fresh connection with Basic `credentials` (none when empty) and a body of
  // `type` (none when empty); an empty answer (status 0) when none came.
  server::web::testing::RawResponse Call(std::string_view method, std::string_view target,
                                         std::string_view body = {}, std::string_view credentials = kAdmin,
                                         std::string_view type = "application/json") {
    std::string req = std::string(method) + " " + std::string(target) + " HTTP/1.1\r\nHost: test\r\n";
    if (!credentials.empty()) req += "Authorization: Basic " + user::Base64Encode(credentials) + "\r\n";
    if (!body.empty()) {
      req += "Content-Type: " + std::string(type) + "\r\n";
      req += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    }
    req += "\r\n";
    req += body;
    server::web::testing::RawClient client(listener->Port());
    EXPECT_TRUE(client.Connected());
    auto r = client.Roundtrip(req, method == "HEAD");
    EXPECT_TRUE(r.has_value()) << method << " " << target;
    return r.value_or(server::web::testing::RawResponse{});
  }

  std::shared_ptr<user::Manager> users;
  std::shared_ptr<server::web::App> app;
  std::shared_ptr<server::web::Listener> listener;
};

// An api server in front of a manager whose changes are saved to `file` in a temporary
// directory `dir` (a save fails while `failSave` is set). A test builds the manager with
// StartManager, starts its channels with InitializeChannels and its api with StartApi.
class ManagerRouteTest : public ApiTest {
 protected:
  void SetUp() override {
    ApiTest::SetUp();
    std::string tmpl = (std::filesystem::temp_directory_path() / "vexa-ott-routes-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir = tmpl;
    file = dir / "vexa.conf";
  }

  void TearDown() override {
    ApiTest::TearDown();
    StopManager();
    std::error_code ec;
    if (!dir.empty()) std::filesystem::remove_all(dir, ec);
  }

  // A new manager of `c` (the one before stopped) with its receivers started.
  void StartManager(Config c) {
    StopManager();
    m = std::make_shared<Manager>(std::move(c));
    m->StartReceivers();
  }

  // Starts the channels; every change from now on is saved to the file.
  void InitializeChannels() {
    std::weak_ptr<Manager> weak = m;
    m->InitializeChannels(config::ApplyWithSave([this, weak]() -> vexa::Status {
      if (failSave) return Error("disk full");
      auto mgr = weak.lock();
      if (!mgr) return Error("no manager");
      std::ofstream out(file, std::ios::binary | std::ios::trunc);
      out << json::EncodeIndent(*mgr);
      return out.good() ? vexa::Ok() : vexa::Status(Error("write failed"));
    }));
  }

  // Writes the file as a first change would have left it.
  void SaveFile() { std::ofstream(file, std::ios::binary | std::ios::trunc) << json::EncodeIndent(*m); }

  // Stops the manager's channels and every receiver, started or not.
  void StopManager() {
    if (!m) return;
    m->Stop();
    for (const auto& [id, r] : m->Snapshot().receivers) (void)r->Stop();
    m.reset();
  }

  std::string FileText() const {
    std::ifstream in(file, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  json::Value FileJson() const {
    auto v = json::Parse(FileText());
    EXPECT_TRUE(v.ok());
    return v.ok() ? *v : json::Value::object();
  }

  std::filesystem::path dir;
  std::filesystem::path file;
  std::atomic<bool> failSave{false};
  std::shared_ptr<Manager> m;
};

}  // namespace vexa::core::ott::testing
