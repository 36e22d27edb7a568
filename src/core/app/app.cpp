/*
 * Loads the configuration file into an App, builds the server, user and OTT managers from it, and
 * runs and stops them. NewApp decodes the file and, if that fails, copies the backup over it and
 * decodes again. It then fills in missing defaults and upgrades older layouts through the OTT
 * manager's Change, saving after each step that changed something. Only after that does each
 * manager get the Applier, so later changes go through the store. Start opens the control socket
 * when the service is named, registers routes, starts the servers, users, receivers and OTT
 * manager, installs restart callbacks, and starts the segment monitor last.
 */
#include "core/app/app.h"

#include "base/config.h"
#include "base/log.h"
#include "base/random.h"
#include "base/version.h"
#include "core/app/routes.h"
#include "core/app/rpc.h"
#include "core/segmon/segmon.h"

namespace vexa::core::app {
namespace {

constexpr std::string_view kDefaultApiListen = ":8100";
// Port 0 lets the system choose a free port for the ott server.
constexpr std::string_view kDefaultOttListen = "127.0.0.1:0";
// Written only while the counter is still 0, so a counter the file already has, such as 5, is
// kept.
constexpr std::int64_t kFirstChannelPathCounter = 467005;
// These three fill HLS fields only where the field is zero.
constexpr std::int64_t kDefaultSegmentDuration = 3;        // seconds
constexpr std::int64_t kDefaultSegmentPlaylistCount = 8;   // segments
constexpr std::int64_t kDefaultPauseStorageDuration = 30;  // minutes
constexpr int kDefaultDiskSpaceThresholdMb = 2048;

// Builds a server entry with only serve and listen set. SetMissing uses these only for servers the
// file lacks: a present api entry with just a listen keeps an empty serve.
std::shared_ptr<server::Server> NewServer(std::string_view serve, std::string_view listen) {
  auto s = std::make_shared<server::Server>();
  s->serve = serve;
  s->listen = listen;
  return s;
}

}  // namespace

// The order of the Put calls is the order of the keys in the file, and the tests compare files
// byte for byte.
void to_json(json::Value& j, const App& a) {
  j = json::Value::object();
  json::Put(j, "service_name", a.service_name);
  json::PutOmitEmpty(j, "servers", a.servers);
  json::Put(j, "users", a.users);
  json::Put(j, "ott", a.ott);
  json::PutOmitEmpty(j, "ui_server_addr", a.ui_server_addr);
  json::PutOmitEmpty(j, "version", a.version);
}

void from_json(const json::Value& j, App& a) {
  json::RequireObject(j);
  json::Get(j, "service_name", a.service_name);
  json::Get(j, "servers", a.servers);
  json::Get(j, "users", a.users);
  json::Get(j, "ott", a.ott);
  json::Get(j, "ui_server_addr", a.ui_server_addr);
  json::Get(j, "version", a.version);
}

// The store starts with no path (NewApp sets it) and encodes the whole App on every save through
// this lambda, which captures this.
App::App() : store_(std::make_unique<config::Store>("", [this] { return json::EncodeIndent(*this); })) {}

App::~App() {
  // Closes the control socket even when Stop was never called; StopRPC returns at once when none
  // is open.
  StopRPC();
}

Result<std::unique_ptr<App>> App::NewApp(const std::string& path, RestartFunc restart) {
  auto app = std::make_unique<App>();
  if (Status s = base::ProcessConfig(path, *app); !s.ok()) {
    log::Errorf("app config: {}. Attempt to restore...", s.error().Text());
    // A missing or empty backup fails the copy, and its error is returned with the damaged file
    // left as it was.
    if (Status c = base::copyConfig(path + std::string(kBackupSuffix), path); !c.ok()) return c.error();
    // The failed decode may have filled part of the object.
    app = std::make_unique<App>();
    if (Status again = base::ProcessConfig(path, *app); !again.ok()) return again.error();
  }
  // Set before the saves, so any rewrite records this program's version; a file that needs no
  // upgrade is not rewritten and keeps its old version.
  app->version = base::Version();
  app->SetPath(path);
  app->restart_ = std::move(restart);
  // Must run before the upgrades, which dereference ott.
  app->fillDefaults();
  app->saveAfterUpgrade(app->upgradeChannelAddresses());
  app->saveAfterUpgrade(app->upgradeHlsAccess());
  app->saveAfterUpgrade(app->upgradeStorageSettings());
  // From here on every change is recorded through the store; the defaults and upgrades above
  // were made in memory and written by the saves after them.
  app->servers->SetApply(app->Applier());
  app->users->Start(app->Applier());
  app->ott->SetApply(app->Applier());
  return app;
}

void App::fillDefaults() {
  if (!servers) servers = std::make_shared<server::Manager>();
  servers->SetMissing(NewServer("api", kDefaultApiListen), NewServer("ott", kDefaultOttListen));
  if (!ott) ott = std::make_shared<ott::Manager>();
  if (!users) users = std::make_shared<user::Manager>();
  (void)ott->Change([](ott::Config& c) -> Result<bool> {
    if (c.channel_path_counter != 0) return false;
    c.channel_path_counter = kFirstChannelPathCounter;
    return true;
  });
}

// Older files kept a channel's source address on the channel itself; each such address becomes a
// receiver of its own unless one with exactly that source exists. The address stays in the file.
bool App::upgradeChannelAddresses() {
  bool changed = false;
  (void)ott->Change([&changed](ott::Config& c) -> Result<bool> {
    // Writes the same flag that the outer function returns, since the result of Change is
    // discarded.
    upgradeChannelAddresses(c, changed);
    return changed;
  });
  return changed;
}

void App::upgradeChannelAddresses(ott::Config& c, bool& changed) {
  // For example, a channel with an address that no receiver has as its source gets a new enabled
  // receiver with the channel's name. A channel whose address some receiver already has keeps its
  // own receiver field, and a channel without an address is skipped.
  for (auto& [id, channel] : c.channels) {
    if (channel.address.empty()) continue;
    bool known = false;
    for (const auto& [rid, r] : c.receivers) {
      // Null receivers are passed over.
      if (r && r->source == channel.address) {
        known = true;
        break;
      }
    }
    if (known) continue;
    auto r = std::make_shared<receiver::Receiver>();
    r->enable = true;
    r->name = channel.name;
    r->source = channel.address;
    // The new receiver is stored under a fresh UUID, and the channel points to that key.
    std::string rid = base::NewUUID();
    c.receivers[rid] = std::move(r);
    channel.receiver = rid;
    changed = true;
  }
}

bool App::upgradeHlsAccess() {
  bool changed = false;
  (void)ott->Change([&changed](ott::Config& c) -> Result<bool> {
    if (!c.hlsaccess) {
      c.hlsaccess.emplace();
      changed = true;
    }
    ott::HlsAccess& h = *c.hlsaccess;
    // Zero counts as unset, so a file's segment_duration of 10 stays 10 while zeros become 3, 8
    // and 30.
    auto fill = [&changed](std::int64_t& v, std::int64_t def) {
      if (v == 0) {
        v = def;
        changed = true;
      }
    };
    fill(h.segment_duration, kDefaultSegmentDuration);
    fill(h.segment_playlist_count, kDefaultSegmentPlaylistCount);
    fill(h.pause_storage_duration, kDefaultPauseStorageDuration);
    return changed;
  });
  return changed;
}

bool App::upgradeStorageSettings() {
  bool changed = false;
  (void)ott->Change([&changed](ott::Config& c) -> Result<bool> {
    // A block that is already present is left alone, even when its threshold is 0.
    if (c.storage_common_settings) return false;
    c.storage_common_settings.emplace();
    c.storage_common_settings->disk_space_threshold_mb = kDefaultDiskSpaceThresholdMb;
    changed = true;
    return true;
  });
  return changed;
}

void App::saveAfterUpgrade(bool changed) {
  if (!changed) return;
  // The upgraded configuration is in memory and the service can run with it; a file that cannot
  // be written now is reported, and the next change tries again.
  if (Status s = save(); !s.ok()) log::Errorf("{}", s.error().Text());
}

Status App::Start() {
  if (!service_name.empty()) {
    if (Status s = StartRPC(); !s.ok()) return s;
  }
  // The ott server is started by the OTT manager, with its viewer routes.
  std::shared_ptr<server::Server> api = servers->Api();
  std::shared_ptr<server::Server> ott_server = servers->Ott();
  // The routes must be registered before the api server starts serving.
  RegisterApiServer(*this, *api->WebApp());
  api->Start();
  users->Start(Applier());
  ott->StartReceivers();
  ott->Start(*servers, Applier());
  // A restart builds a fresh web app, registers the routes on it, swaps it in, and restarts the
  // user manager with the applier.
  api->SetRestart([this] {
    log::Stdout("--Restarting API server--");
    std::shared_ptr<server::Server> api = servers->Api();
    auto next = api->NewWebApp();
    RegisterApiServer(*this, *next);
    api->StopAndStartNext(std::move(next));
    users->Start(Applier());
  });
  ott_server->SetRestart([this] {
    log::Stdout("--Restarting OTT server--");
    std::shared_ptr<server::Server> ott_server = servers->Ott();
    auto next = ott_server->NewWebApp();
    // The ott server's restart registers only the OTT manager's handlers.
    ott->RegisterOttHandlers(*next);
    ott_server->StopAndStartNext(std::move(next));
  });
  // Last, once the channels run: the monitor's checks.
  segmon::ProcessMonitor().Start();
  return Ok();
}

void App::Stop() {
  if (!service_name.empty()) StopRPC();
  ott->Stop();
  servers->Stop();
  ott->StopReceivers();
  // The channels' registrations stay for the next Start; only the checks end.
  segmon::ProcessMonitor().Stop();
}

Status App::StartRPC() {
  // A socket that is already open is kept.
  if (rpc_) return Ok();
  Result<std::unique_ptr<RpcServer>> server = RpcServer::Listen(service_name);
  if (!server.ok()) return server.error();
  (*server)->Register("UserManager.ResetPassword",
                      [users = users](const json::Value& params) -> Result<json::Value> {
                        user::ResetPasswordArgs args;
                        try {
                          json::detail::FromValue(params, args);
                        } catch (const json::ValueError& e) {
                          return Error("rpc: bad arguments: " + e.message, ErrorKind::kInvalid);
                        }
                        return json::Value(users->ResetPassword(args));
                      });
  (*server)->Start();
  // Stored only after Start, so a failed listen leaves rpc_ empty.
  rpc_ = std::move(*server);
  return Ok();
}

void App::StopRPC() {
  if (!rpc_) return;
  rpc_->Stop();
  rpc_.reset();
}

Status App::save() {
  return store_->Save();
}

Status App::saveReplacement(App& next) {
  // The path is not part of the JSON; setting it points next's store at this application's file.
  next.SetPath(GetPath());
  return store_->Replace(json::EncodeIndent(next));
}

}  // namespace vexa::core::app
