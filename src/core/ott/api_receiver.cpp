// Receivers and the HLS settings over the management API.
//
// A receiver record is shared by every copy of the configuration (it carries the receiver's
// run), so a change never edits it in place: it puts a copy with the new fields into the next
// configuration. The copy shares the run, and restarting it restarts the one input.
//
// Order of the steps on what runs: channels are stopped first, then the receiver is restarted or
// stopped, then channels are started. A refused or unwritten change is taken back newest first,
// so the receiver is back on its old source before the channels attach to it again (a restart
// of a receiver drops whatever sink is attached).

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json.h"
#include "base/log.h"
#include "core/ott/api.h"
#include "core/ott/manage.h"
#include "core/ott/requests.h"
#include "core/server/web/json_body.h"
#include "receiver/source.h"

namespace vexa::core::ott {

namespace web = server::web;

namespace {

// An empty source is allowed (the receiver then has no input); any other must be one the
// receivers know.
bool SourceAccepted(const std::string& source) {
  return source.empty() || receiver::ParseSource(source).ok();
}

// A receiver that cannot start keeps its record and stays without input, as at service start;
// the change itself stands.
void StartReceiver(Tx& tx, const std::string& id) {
  if (Status s = tx.StartReceiver(id); !s.ok()) log::Printf("receiver [{}] {}", id, s.error().Text());
}

// The answer to a channel that cannot be started again after a receiver update: 400 with the
// error under the key "-".
web::Status SendStartError(web::Ctx& c, const std::string& text) {
  json::Value body = json::Value::object();
  json::Put(body, "-", text);
  c.SetStatus(400);
  return c.Json(json::EncodeCompact(body));
}

web::Status GetReceiver(web::Ctx& c, Manager& m) {
  if (web::Status s = api::CanRead(c); !s.ok()) return s;
  std::string id;
  if (web::Status s = api::RequireId(c, id); !s.ok()) return s;
  Config config = m.Snapshot();
  auto it = config.receivers.find(id);
  if (it == config.receivers.end() || !it->second) return web::HttpError(404);
  return web::SendJson(c, *it->second);
}

web::Status ReceiverStatuses(web::Ctx& c, Manager& m) {
  if (web::Status s = api::CanRead(c); !s.ok()) return s;
  ReceiverStatusResponse res;
  for (const auto& [id, r] : m.Snapshot().receivers) {
    if (!r) continue;
    auto [total, speed] = r->ReadStatistics();
    res.receivers[id] = ReceiverStatus{.totalBytes = std::move(total), .speed = std::move(speed)};
  }
  return web::SendJson(c, res);
}

web::Status CreateReceiver(web::Ctx& c, Manager& m) {
  if (web::Status s = api::CanChange(c); !s.ok()) return s;
  ReceiverCreateRequest req;
  if (web::Status s = web::ParseJson(c, req); !s.ok()) return s;
  if (!req.receiver) return web::HttpError(400);
  req.receiver->name = std::string(TrimSpace(req.receiver->name));
  req.receiver->source = std::string(TrimSpace(req.receiver->source));
  if (req.receiver->name.empty()) return web::HttpError(400);
  if (req.id.empty()) return web::HttpError(422);
  if (!SourceAccepted(req.receiver->source)) return web::HttpError(422);

  return api::Finish(c, m.Manage([&](Tx& tx) -> web::Status {
    if (tx.Current().receivers.contains(req.id)) return web::HttpError(409);
    tx.Next().receivers[req.id] = req.receiver;
    if (req.receiver->enable) StartReceiver(tx, req.id);
    return web::Ok();
  }));
}

web::Status UpdateReceiver(web::Ctx& c, Manager& m) {
  if (web::Status s = api::CanChange(c); !s.ok()) return s;
  std::string id;
  if (web::Status s = api::RequireId(c, id); !s.ok()) return s;
  receiver::Receiver body;
  if (web::Status s = web::ParseJson(c, body); !s.ok()) return s;
  body.name = std::string(TrimSpace(body.name));
  body.source = std::string(TrimSpace(body.source));
  if (!SourceAccepted(body.source)) return web::HttpError(422);

  std::string startError;
  web::Status s = m.Manage([&](Tx& tx) -> web::Status {
    auto it = tx.Current().receivers.find(id);
    if (it == tx.Current().receivers.end() || !it->second) return web::HttpError(404);
    const receiver::Receiver& old = *it->second;
    if (old.enable == body.enable && old.name == body.name && old.source == body.source) {
      tx.Unchanged();
      return web::Ok();
    }
    const std::vector<std::string> running = tx.RunningOn(id);
    const bool sourceChanged = old.source != body.source;
    const bool nameChanged = old.name != body.name;

    bool restartReceiver = false, stopReceiver = false;
    bool restartChannels = false, stopChannels = false, startChannels = false;
    if (old.enable && body.enable) {
      restartReceiver = sourceChanged || (nameChanged && !running.empty());
      restartChannels = (sourceChanged || nameChanged) && !running.empty();
    } else if (body.enable) {
      restartReceiver = true;
      startChannels = true;
    } else if (old.enable) {
      stopReceiver = true;
      stopChannels = true;
    }

    auto next = std::make_shared<receiver::Receiver>(old);
    next->enable = body.enable;
    next->name = body.name;
    next->source = body.source;
    tx.Next().receivers[id] = next;

    if (restartChannels || stopChannels) {
      for (const std::string& key : running) {
        tx.Stop(key);
        if (auto ch = tx.Next().channels.find(key); ch != tx.Next().channels.end()) ch->second.enable = false;
      }
    }
    if (stopReceiver) tx.StopReceiver(id);
    if (restartReceiver) StartReceiver(tx, id);

    std::vector<std::string> toStart;
    if (restartChannels) toStart = running;
    if (startChannels) {
      for (const auto& [key, ch] : tx.Next().channels) {
        if (ch.receiver == id && !tx.Running(key)) toStart.push_back(key);
      }
    }
    for (const std::string& key : toStart) {
      auto ch = tx.Next().channels.find(key);
      if (ch == tx.Next().channels.end()) continue;
      ch->second.enable = true;
      if (Status started = tx.Start(key, ch->second); !started.ok()) {
        startError = started.error().Text();
        return web::HttpError(400, startError);
      }
    }
    return web::Ok();
  });
  if (!s.ok() && !startError.empty()) return SendStartError(c, startError);
  return api::Finish(c, s);
}

web::Status DeleteReceiver(web::Ctx& c, Manager& m) {
  if (web::Status s = api::CanChange(c); !s.ok()) return s;
  std::string id;
  if (web::Status s = api::RequireId(c, id); !s.ok()) return s;
  return api::Finish(c, m.Manage([&](Tx& tx) -> web::Status {
    if (!tx.Current().receivers.contains(id)) return web::HttpError(404);
    // A deleted receiver is no channel's backup any more: each channel that named it goes on
    // with its other inputs, back on its own receiver when it was running on this one. Left
    // in the list, the id would have every later update of the channel refused.
    for (auto& [key, ch] : tx.Next().channels) {
      if (std::find(ch.backups.begin(), ch.backups.end(), id) == ch.backups.end()) continue;
      Channel next = ch;
      std::erase(next.backups, id);
      if (tx.Instance(key)) {
        if (Status s = tx.SetInputs(key, next); !s.ok()) {
          // Its own receiver cannot take it now: it stops, as a channel running on this one does.
          log::Printf("[{}] {}", key, s.error().Text());
          tx.Stop(key);
        }
      }
      ch = std::move(next);
    }
    // The channels keep the receiver's id: they show what they used and fail to start until
    // they are given another one.
    for (const std::string& key : tx.RunningOn(id)) {
      tx.Stop(key);
      if (auto ch = tx.Next().channels.find(key); ch != tx.Next().channels.end()) ch->second.enable = false;
    }
    tx.StopReceiver(id);
    tx.Next().receivers.erase(id);
    return web::Ok();
  }));
}

// The first process-wide value of `next` that is out of range and differs from `now`, as its
// error text.
std::optional<std::string> InvalidSetting(const HlsAccess& now, const HlsAccess& next) {
  if (next.segment_duration != now.segment_duration &&
      (next.segment_duration < 2 || next.segment_duration > 30))
    return "segment duration must be between 2 and 30 seconds";
  if (next.segment_playlist_count != now.segment_playlist_count &&
      (next.segment_playlist_count < 3 || next.segment_playlist_count > 15))
    return "segment Playlist count must be between 3 and 15";
  if (next.pause_storage_duration != now.pause_storage_duration && next.pause_storage_duration <= 0)
    return "pause storage duration must be more than 1 minute";
  return std::nullopt;
}

// The names become segments of the viewer routes.
bool NamesAccepted(const HlsAccess& now, const HlsAccess& next) {
  for (auto name : {&HlsAccess::media_access, &HlsAccess::vod_access, &HlsAccess::index}) {
    const std::string& v = next.*name;
    if (v != now.*name && !v.empty() && !IsSafeName(v)) return false;
  }
  return true;
}

web::Status UpdateHlsAccess(web::Ctx& c, const std::shared_ptr<Manager>& manager) {
  if (web::Status s = api::CanChange(c); !s.ok()) return s;
  HlsAccess body;
  if (web::Status s = web::ParseJson(c, body); !s.ok()) return s;
  Manager* m = manager.get();
  return api::Finish(c, m->Manage([&](Tx& tx) -> web::Status {
    const HlsAccess now = tx.Current().hlsaccess.value_or(HlsAccess{});
    if (auto text = InvalidSetting(now, body)) return web::HttpError(400, *text);
    if (!NamesAccepted(now, body)) return web::HttpError(422);
    if (tx.Current().hlsaccess && now == body) {
      tx.Unchanged();
      return web::Ok();
    }
    tx.Next().hlsaccess = body;
    if (body.index != now.index || body.media_access != now.media_access || body.vod_access != now.vod_access)
      tx.Rebuild();
    // The running channels and the sessions take the new values only once they are in the file.
    if (body.segment_duration != now.segment_duration) {
      tx.Later([m, v = body.segment_duration] { (void)m->UpdateSegmentDuration(v); });
    }
    if (body.segment_playlist_count != now.segment_playlist_count) {
      tx.Later([m, v = body.segment_playlist_count] { (void)m->UpdateSegmentPlaylistCount(v); });
    }
    if (body.pause_storage_duration != now.pause_storage_duration) {
      tx.Later([m, v = body.pause_storage_duration] { (void)m->UpdatePauseStorageDuration(v); });
    }
    return web::Ok();
  }));
}

}  // namespace

void RegisterReceiverRoutes(web::App& app, std::shared_ptr<Manager> manager) {
  auto g = app.MakeGroup("/api/ott");
  g.Get("/receiver", [manager](web::Ctx& c) { return GetReceiver(c, *manager); });
  g.Post("/receiver", [manager](web::Ctx& c) { return CreateReceiver(c, *manager); });
  g.Put("/receiver", [manager](web::Ctx& c) { return UpdateReceiver(c, *manager); });
  g.Delete("/receiver", [manager](web::Ctx& c) { return DeleteReceiver(c, *manager); });
  g.Get("/receiver/status", [manager](web::Ctx& c) { return ReceiverStatuses(c, *manager); });
  g.Put("/hlsaccess", [manager](web::Ctx& c) { return UpdateHlsAccess(c, manager); });
}

}  // namespace vexa::core::ott
