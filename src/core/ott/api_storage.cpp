// The management routes of storages, the common storage settings, authorizers and secure
// tokens. Every route needs the role admin, also the reading ones: storage locations and token
// keys are not for observers.

#include <sys/stat.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/json.h"
#include "channel/storage/local/local_instance.h"
#include "channel/storage/storage.h"
#include "core/ott/api.h"
#include "core/ott/authorizer/securetoken.h"
#include "core/ott/manage.h"
#include "core/ott/storage_forecast.h"
#include "core/ott/storage_status.h"
#include "core/server/web/json_body.h"

namespace vexa::core::ott {

namespace web = server::web;
using channel::storage::Storage;
using channel::storage::StorageCommonSettings;

namespace {

// "id" followed by the keys of a storage record, in one flat object.
struct StorageCreateRequest {
  std::string id;
  Storage storage;
};

void from_json(const json::Value& j, StorageCreateRequest& r) {
  json::RequireObject(j);
  json::Get(j, "id", r.id);
  channel::storage::from_json(j, r.storage);
}

// "id" followed by the keys of an authorizer record, in one flat object.
struct AuthorizerCreateRequest {
  std::string id;
  authorizer::Auth auth;
};

void from_json(const json::Value& j, AuthorizerCreateRequest& r) {
  json::RequireObject(j);
  json::Get(j, "id", r.id);
  authorizer::from_json(j, r.auth);
}

std::string LocationOf(const std::shared_ptr<Storage>& s) {
  return s && s->local ? s->local->location : std::string();
}

// Whether two locations are one directory, however they are spelled (trailing slashes, links,
// "." and ".."). A location that does not exist is nobody's directory yet.
bool SameDirectory(const std::string& a, const std::string& b) {
  if (a.empty() || b.empty()) return false;
  if (a == b) return true;
  struct stat sa, sb;
  if (::stat(a.c_str(), &sa) != 0 || ::stat(b.c_str(), &sb) != 0) return false;
  return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

// After the change is written: the channel's archive under the storage `old` is closed for good
// and its files removed.
void DropArchiveLater(Tx& tx, const std::shared_ptr<Storage>& old, const std::string& location,
                      const std::string& key) {
  if (old) tx.Later([old, key] { old->Stop(key); });
  tx.RemoveArchiveLater(location, key);
}

// Takes `n` decimal digits from the front of `s`.
std::optional<int> Digits(std::string_view& s, size_t n) {
  if (s.size() < n) return std::nullopt;
  int v = 0;
  for (size_t i = 0; i < n; ++i) {
    if (s[i] < '0' || s[i] > '9') return std::nullopt;
    v = v * 10 + (s[i] - '0');
  }
  s.remove_prefix(n);
  return v;
}

bool Take(std::string_view& s, char c) {
  if (s.empty() || s.front() != c) return false;
  s.remove_prefix(1);
  return true;
}

// An RFC 3339 time stamp ("2024-05-01T10:00:00Z", "2024-05-01T12:00:00.5+02:00"), to the whole
// second (a fraction is dropped).
std::optional<std::chrono::system_clock::time_point> ParseRfc3339(std::string_view s) {
  using namespace std::chrono;
  auto year = Digits(s, 4);
  if (!year || !Take(s, '-')) return std::nullopt;
  auto month = Digits(s, 2);
  if (!month || !Take(s, '-')) return std::nullopt;
  auto day = Digits(s, 2);
  if (!day || !(Take(s, 'T') || Take(s, 't'))) return std::nullopt;
  auto hour = Digits(s, 2);
  if (!hour || !Take(s, ':')) return std::nullopt;
  auto minute = Digits(s, 2);
  if (!minute || !Take(s, ':')) return std::nullopt;
  auto second = Digits(s, 2);
  if (!second) return std::nullopt;
  if (Take(s, '.')) {
    size_t n = 0;
    while (n < s.size() && s[n] >= '0' && s[n] <= '9') ++n;
    if (n == 0) return std::nullopt;
    s.remove_prefix(n);
  }
  int offset = 0;  // minutes east of UTC
  if (!(Take(s, 'Z') || Take(s, 'z'))) {
    int sign = Take(s, '+') ? 1 : Take(s, '-') ? -1 : 0;
    if (sign == 0) return std::nullopt;
    auto oh = Digits(s, 2);
    if (!oh || !Take(s, ':')) return std::nullopt;
    auto om = Digits(s, 2);
    if (!om || *oh > 23 || *om > 59) return std::nullopt;
    offset = sign * (*oh * 60 + *om);
  }
  if (!s.empty()) return std::nullopt;
  year_month_day date{std::chrono::year(*year), std::chrono::month(unsigned(*month)),
                      std::chrono::day(unsigned(*day))};
  if (!date.ok() || *hour > 23 || *minute > 59 || *second > 59) return std::nullopt;
  sys_seconds t = sys_days(date) + hours(*hour) + minutes(*minute) + seconds(*second) - minutes(offset);
  return time_point_cast<system_clock::duration>(t);
}

// ---- storages ----

web::Status CreateStorage(Manager& m, const std::string& id, const Storage& body) {
  return m.Manage([&](Tx& tx) -> web::Status {
    if (tx.Next().storages.contains(id)) return web::HttpError(409);
    // A fresh record: copies of the configuration in force share the old one's open archives.
    auto record = std::make_shared<Storage>(body);
    // Running channels that named this id before it existed get their archive now.
    tx.SwitchStorage(id, record);
    tx.Next().storages[id] = std::move(record);
    return web::Ok();
  });
}

web::Status UpdateStorage(Manager& m, const std::string& id, const Storage& body) {
  return m.Manage([&](Tx& tx) -> web::Status {
    auto it = tx.Next().storages.find(id);
    if (it == tx.Next().storages.end()) return web::HttpError(404);
    std::shared_ptr<Storage> old = it->second;
    auto record = std::make_shared<Storage>(body);
    // The running channels go on in the new record (new location, new depth) and stay its users.
    tx.SwitchStorage(id, record);
    const std::string was = LocationOf(old);
    const std::string now = LocationOf(record);
    if (!was.empty() && was != now && !SameDirectory(was, now)) {
      // The channels keep naming the storage (they run on its new location); what they left in
      // the old location goes once the change is in the file.
      for (const auto& [key, ch] : tx.Next().channels) {
        if (ch.storage == id) DropArchiveLater(tx, old, was, key);
      }
      tx.RemoveLocationLater(was);
    }
    it->second = std::move(record);
    return web::Ok();
  });
}

web::Status DeleteStorage(Manager& m, const std::string& id) {
  return m.Manage([&](Tx& tx) -> web::Status {
    auto it = tx.Next().storages.find(id);
    if (it == tx.Next().storages.end()) return web::HttpError(404);
    std::shared_ptr<Storage> old = it->second;
    const std::string location = LocationOf(old);
    // Running channels go on with their segments in memory only, and stop naming the storage.
    tx.SwitchStorage(id, nullptr);
    for (auto& [key, ch] : tx.Next().channels) {
      if (ch.storage != id) continue;
      ch.storage.clear();
      if (!location.empty()) DropArchiveLater(tx, old, location, key);
    }
    tx.RemoveLocationLater(location);
    tx.Next().storages.erase(it);
    return web::Ok();
  });
}

// ---- authorizers ----

web::Status CreateAuthorizer(Manager& m, const AuthorizerCreateRequest& req) {
  return m.Manage([&](Tx& tx) -> web::Status {
    if (tx.Next().authorizers.contains(req.id)) return web::HttpError(409);
    tx.Next().authorizers.emplace(req.id, req.auth);
    return web::Ok();
  });
}

web::Status UpdateAuthorizer(Manager& m, const std::string& id, const authorizer::Auth& auth) {
  return m.Manage([&](Tx& tx) -> web::Status {
    auto it = tx.Next().authorizers.find(id);
    if (it == tx.Next().authorizers.end()) return web::HttpError(404);
    it->second = auth;
    return web::Ok();
  });
}

web::Status DeleteAuthorizer(Manager& m, const std::string& id) {
  return m.Manage([&](Tx& tx) -> web::Status {
    // Channels that name it keep the id: for viewers an unknown authorizer denies.
    if (tx.Next().authorizers.erase(id) == 0) return web::HttpError(404);
    return web::Ok();
  });
}

}  // namespace

void RegisterStorageRoutes(web::App& app, std::shared_ptr<Manager> manager) {
  // The process's history lives as long as the process: the pointer owns nothing.
  RegisterStorageRoutes(app, std::move(manager),
                        std::shared_ptr<WriteHistory>(std::shared_ptr<void>(), &WriteHistory::Process()));
}

void RegisterStorageRoutes(web::App& app, std::shared_ptr<Manager> manager,
                           std::shared_ptr<WriteHistory> history) {
  web::Group g = app.MakeGroup("/api/ott");

  g.Get("/storage", [manager](web::Ctx& c) -> web::Status {
    std::string id;
    if (web::Status s = api::CanChange(c); !s.ok()) return s;
    if (web::Status s = api::RequireId(c, id); !s.ok()) return s;
    Config config = manager->Snapshot();
    auto it = config.storages.find(id);
    if (it == config.storages.end()) return web::HttpError(404);
    return web::SendJson(c, it->second ? *it->second : Storage{});
  });

  g.Post("/storage", [manager](web::Ctx& c) -> web::Status {
    if (web::Status s = api::CanChange(c); !s.ok()) return s;
    StorageCreateRequest req;
    if (web::Status s = web::ParseJson(c, req); !s.ok()) return s;
    // An empty id could never be read, changed or deleted again.
    if (req.id.empty()) return web::HttpError(400);
    return api::Finish(c, CreateStorage(*manager, req.id, req.storage));
  });

  g.Put("/storage", [manager](web::Ctx& c) -> web::Status {
    std::string id;
    if (web::Status s = api::CanChange(c); !s.ok()) return s;
    if (web::Status s = api::RequireId(c, id); !s.ok()) return s;
    Storage body;
    if (web::Status s = web::ParseJson(c, body); !s.ok()) return s;
    return api::Finish(c, UpdateStorage(*manager, id, body));
  });

  g.Delete("/storage", [manager](web::Ctx& c) -> web::Status {
    std::string id;
    if (web::Status s = api::CanChange(c); !s.ok()) return s;
    if (web::Status s = api::RequireId(c, id); !s.ok()) return s;
    return api::Finish(c, DeleteStorage(*manager, id));
  });

  g.Get("/storage/status", [manager](web::Ctx& c) -> web::Status {
    if (web::Status s = api::CanChange(c); !s.ok()) return s;
    Config config = manager->Snapshot();
    StorageStatusResponse res;
    for (const auto& [id, storage] : config.storages)
      FillStorageStatus(id, storage ? storage->stats() : channel::storage::StorageStats{}, res);
    return web::SendJson(c, res);
  });

  // Per storage: each channel's write rate, the hours of archive the disk holds at that rate and
  // when it would be full without trimming.
  g.Get("/storage/forecast", [manager, history](web::Ctx& c) -> web::Status {
    if (web::Status s = api::CanChange(c); !s.ok()) return s;
    Config config = manager->Snapshot();
    const int64_t threshold = channel::storage::local::GetDiskSpaceThresholdMB() * 1048576;
    json::Value res = json::Value::object();
    for (const auto& [id, storage] : config.storages) {
      const channel::storage::StorageStats stats =
          storage ? storage->stats() : channel::storage::StorageStats{};
      history->Sample(stats);
      Result<uint64_t> free = channel::storage::local::FreeSpace(LocationOf(storage));
      to_json(res[id],
              ForecastStorage(stats, *history, free.ok() ? static_cast<int64_t>(*free) : 0, threshold));
    }
    return web::SendJson(c, res);
  });

  g.Put("/storagecommonsettings", [manager](web::Ctx& c) -> web::Status {
    if (web::Status s = api::CanChange(c); !s.ok()) return s;
    StorageCommonSettings body;
    if (web::Status s = web::ParseJson(c, body); !s.ok()) return s;
    if (body.disk_space_threshold_mb < 0) return web::HttpError(422);
    return api::Finish(c, manager->Manage([&](Tx& tx) -> web::Status {
      const std::optional<StorageCommonSettings>& was = tx.Current().storage_common_settings;
      if (was && was->disk_space_threshold_mb == body.disk_space_threshold_mb) tx.Unchanged();
      tx.Next().storage_common_settings = body;
      // The archives see the new threshold once it is in the file, and on the next save.
      const int64_t mb = body.disk_space_threshold_mb;
      tx.Later([mb] { channel::storage::local::SetDiskSpaceThresholdMB(mb); });
      return web::Ok();
    }));
  });

  g.Get("/authorizer", [manager](web::Ctx& c) -> web::Status {
    std::string id;
    if (web::Status s = api::CanChange(c); !s.ok()) return s;
    if (web::Status s = api::RequireId(c, id); !s.ok()) return s;
    Config config = manager->Snapshot();
    auto it = config.authorizers.find(id);
    if (it == config.authorizers.end()) return web::HttpError(404);
    return web::SendJson(c, it->second);
  });

  g.Post("/authorizer", [manager](web::Ctx& c) -> web::Status {
    if (web::Status s = api::CanChange(c); !s.ok()) return s;
    AuthorizerCreateRequest req;
    if (web::Status s = web::ParseJson(c, req); !s.ok()) return s;
    // An empty id could never be read, changed or deleted again.
    if (req.id.empty()) return web::HttpError(400);
    return api::Finish(c, CreateAuthorizer(*manager, req));
  });

  g.Put("/authorizer", [manager](web::Ctx& c) -> web::Status {
    std::string id;
    if (web::Status s = api::CanChange(c); !s.ok()) return s;
    if (web::Status s = api::RequireId(c, id); !s.ok()) return s;
    authorizer::Auth body;
    if (web::Status s = web::ParseJson(c, body); !s.ok()) return s;
    return api::Finish(c, UpdateAuthorizer(*manager, id, body));
  });

  g.Delete("/authorizer", [manager](web::Ctx& c) -> web::Status {
    std::string id;
    if (web::Status s = api::CanChange(c); !s.ok()) return s;
    if (web::Status s = api::RequireId(c, id); !s.ok()) return s;
    return api::Finish(c, DeleteAuthorizer(*manager, id));
  });

  g.Get("/securetoken", [manager](web::Ctx& c) -> web::Status {
    std::string id;
    if (web::Status s = api::CanChange(c); !s.ok()) return s;
    if (web::Status s = api::RequireId(c, id); !s.ok()) return s;
    Config config = manager->Snapshot();
    auto it = config.authorizers.find(id);
    if (it == config.authorizers.end()) return web::HttpError(404);
    auto start = ParseRfc3339(c.Query("start"));
    auto end = ParseRfc3339(c.Query("end"));
    if (!start || !end) return web::HttpError(400);
    const std::string& key = it->second.securetoken;
    if (key.empty()) return web::HttpError(404);
    // A range the token check would refuse is not handed out.
    if (Status s = authorizer::CheckTokenRange(*start, *end); !s.ok())
      return web::HttpError(400, s.error().Text());
    return web::SendJson(c, authorizer::Generate(key, c.Query("path"), c.Query("ip"), *start, *end));
  });
}

}  // namespace vexa::core::ott
