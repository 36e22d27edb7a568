#include "core/app/app.h"

#include "base/config.h"
#include "base/log.h"
#include "base/random.h"
#include "base/version.h"
#include "core/app/routes.h"

namespace vexa::core::app {
namespace {

constexpr std::string_view kDefaultApiListen = ":8100";
constexpr std::string_view kDefaultOttListen = "127.0.0.1:0";
constexpr std::int64_t kFirstChannelPathCounter = 467005;
constexpr std::int64_t kDefaultSegmentDuration = 3;        // seconds
constexpr std::int64_t kDefaultSegmentPlaylistCount = 8;   // segments
constexpr std::int64_t kDefaultPauseStorageDuration = 30;  // minutes
constexpr int kDefaultDiskSpaceThresholdMb = 2048;

std::shared_ptr<server::Server> NewServer(std::string_view serve, std::string_view listen) {
  auto s = std::make_shared<server::Server>();
  s->serve = serve;
  s->listen = listen;
  return s;
}

}  // namespace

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

Result<std::unique_ptr<App>> App::NewApp(const std::string& path, RestartFunc restart) {
  auto app = std::make_unique<App>();
  if (Status s = base::ProcessConfig(path, *app); !s.ok()) {
    log::Errorf("app config: {}. Attempt to restore...", s.error().Text());
    if (Status c = base::copyConfig(path + std::string(kBackupSuffix), path); !c.ok()) return c.error();
    // The failed decode may have filled part of the object.
    app = std::make_unique<App>();
    if (Status again = base::ProcessConfig(path, *app); !again.ok()) return again.error();
  }
  app->version = base::Version();
  app->path_ = path;
  app->restart_ = std::move(restart);
  app->fillDefaults();
  app->saveAfterUpgrade(app->upgradeChannelAddresses());
  app->saveAfterUpgrade(app->upgradeHlsAccess());
  app->saveAfterUpgrade(app->upgradeStorageSettings());
  return app;
}

void App::fillDefaults() {
  if (!servers) servers = std::make_shared<server::Manager>();
  servers->SetSave([this] { return save(); });
  if (!servers->api) servers->api = NewServer("api", kDefaultApiListen);
  if (!servers->ott) servers->ott = NewServer("ott", kDefaultOttListen);
  if (!ott) ott = std::make_shared<ott::Manager>();
  if (!users) users = std::make_shared<user::Manager>();
  if (ott->channel_path_counter == 0) ott->channel_path_counter = kFirstChannelPathCounter;
}

// Older files kept a channel's source address on the channel itself; each such address becomes a
// receiver of its own unless one with exactly that source exists. The address stays in the file.
bool App::upgradeChannelAddresses() {
  bool changed = false;
  for (auto& [id, channel] : ott->channels) {
    if (channel.address.empty()) continue;
    bool known = false;
    for (const auto& [rid, r] : ott->receivers) {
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
    std::string rid = base::NewUUID();
    ott->receivers[rid] = std::move(r);
    channel.receiver = rid;
    changed = true;
  }
  return changed;
}

bool App::upgradeHlsAccess() {
  bool changed = false;
  if (!ott->hlsaccess) {
    ott->hlsaccess.emplace();
    changed = true;
  }
  ott::HlsAccess& h = *ott->hlsaccess;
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
}

bool App::upgradeStorageSettings() {
  if (ott->storage_common_settings) return false;
  ott->storage_common_settings.emplace();
  ott->storage_common_settings->disk_space_threshold_mb = kDefaultDiskSpaceThresholdMb;
  return true;
}

void App::saveAfterUpgrade(bool changed) {
  if (!changed) return;
  // The upgraded configuration is in memory and the service can run with it; a file that cannot
  // be written now is reported, and the next change tries again.
  if (Status s = save(); !s.ok()) log::Errorf("{}", s.error().Text());
}

Status App::Start() {
  // The control socket joins here once it is built; the ott server is started by the OTT
  // manager, with its viewer routes.
  RegisterApiServer(*this, *servers->api->WebApp());
  servers->api->Start();
  users->Start([this] { return save(); });
  ott->StartReceivers();
  ott->Start(*servers, [this] { return save(); });
  servers->api->SetRestart([this] {
    log::Stdout("--Restarting API server--");
    auto next = servers->api->NewWebApp();
    RegisterApiServer(*this, *next);
    servers->api->StopAndStartNext(std::move(next));
    users->Start([this] { return save(); });
  });
  servers->ott->SetRestart([this] {
    log::Stdout("--Restarting OTT server--");
    auto next = servers->ott->NewWebApp();
    ott->RegisterOttHandlers(*next);
    servers->ott->StopAndStartNext(std::move(next));
  });
  return Ok();
}

void App::Stop() {
  ott->Stop();
  servers->Stop();
  ott->StopReceivers();
}

Status App::save() {
  std::lock_guard lock(saveMu_);
  // A change made while an uploaded configuration waits for the restart would otherwise
  // overwrite it; the upload wins, and the caller learns that its change was not kept.
  if (replaced_) return Error("app save: the configuration has been replaced; restart pending");
  return saveLocked();
}

Status App::saveReplacement(App& next) {
  std::lock_guard lock(saveMu_);
  next.SetPath(path_);
  if (Status s = next.save(); !s.ok()) return s;
  replaced_ = true;
  return Ok();
}

Status App::saveLocked() {
  // The new content replaces the file in one step, so a crash while writing leaves the previous
  // file whole; the backup then copies the complete new file.
  std::string text = json::EncodeIndent(*this);
  if (Status s = base::ReplaceFile(path_, text, base::kConfigFileMode); !s.ok())
    return Error::Wrap("app save", s.error());
  if (Status s = base::copyConfig(path_, path_ + std::string(kBackupSuffix)); !s.ok())
    return Error::Wrap("app save", s.error());
  return Ok();
}

}  // namespace vexa::core::app
