// The channel and channel-group routes: each change is one Manager::Manage call that edits the
// channels and starts, stops or moves the running ones through the Tx, so that a refusal or a
// file that cannot be written leaves both the configuration and what runs as they were.

#include <algorithm>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/events/events.h"
#include "base/log.h"
#include "channel/storage/local/local_instance.h"
#include "core/ott/api.h"
#include "core/ott/manage.h"
#include "core/server/web/json_body.h"

namespace vexa::core::ott {

namespace web = server::web;

namespace {

constexpr std::string_view kReceiverNotDefined = "receiver is not defined";

// The body of a channel create: the new id and the channel's keys in one flat object.
struct ChannelCreateRequest {
  std::string id;
  Channel channel;
};

void from_json(const json::Value& j, ChannelCreateRequest& r) {
  json::RequireObject(j);
  json::Get(j, "id", r.id);
  from_json(j, r.channel);
}

// One channel of a group edit: the channel to store under `id`, the id it replaces (empty for
// a new one), or the removal of the stored channel `oldId`.
struct editChannel {
  std::string id;
  Channel channel;
  std::string oldId;
  bool deleted = false;
};

std::string GroupOf(std::string_view key) {
  auto split = SplitChannelId(key);
  return split ? std::string(split->first) : std::string();
}

// One edit per variant of the group.
std::vector<editChannel> toAppChannel(const ChannelGroup& g) {
  std::vector<editChannel> edits;
  for (const auto& [name, v] : g.variants) {
    editChannel e;
    e.id = g.id + "/" + name;
    e.channel.enable = v.enable;
    e.channel.receiver = v.receiver;
    e.channel.name = g.name;
    e.channel.storage = g.storage;
    e.channel.duration = g.duration;
    e.channel.authorizer = g.authorizer;
    e.channel.tvg_id = g.tvg_id;
    e.channel.tvg_logo = g.tvg_logo;
    if (!v.old_name.empty()) e.oldId = g.id + "/" + v.old_name;
    edits.push_back(std::move(e));
  }
  return edits;
}

// The stored channels of the group that no variant of the edit names as its old name.
std::vector<editChannel> getDeletdChannels(const ChannelGroup& g,
                                           const std::map<std::string, Channel>& channels) {
  std::set<std::string> kept;
  for (const auto& [name, v] : g.variants) {
    if (!v.old_name.empty()) kept.insert(v.old_name);
  }
  std::vector<editChannel> out;
  for (const auto& [key, ch] : channels) {
    auto split = SplitChannelId(key);
    if (!split || split->first != g.id || kept.contains(std::string(split->second))) continue;
    out.push_back(editChannel{.id = key, .channel = ch, .oldId = key, .deleted = true});
  }
  return out;
}

// Whether the edit would leave a receiver feeding more than one channel: among the edited
// channels, and together with the stored channels the edit does not touch.
bool FindChannelReceiverConflict(const std::vector<editChannel>& edits,
                                 const std::map<std::string, Channel>& channels) {
  std::map<std::string, int> uses;
  for (const editChannel& e : edits) {
    if (e.deleted || e.channel.receiver.empty()) continue;
    if (++uses[e.channel.receiver] > 1) return true;
  }
  for (const editChannel& e : edits) {
    if (e.deleted) continue;
    for (const std::string& id : e.channel.backups) {
      if (++uses[id] > 1) return true;
    }
  }
  std::set<std::string> touched;
  for (const editChannel& e : edits) touched.insert(e.oldId);
  for (const auto& [key, ch] : channels) {
    if (touched.contains(key)) continue;
    if (!ch.receiver.empty() && ++uses[ch.receiver] > 1) return true;
    for (const std::string& id : ch.backups) {
      if (++uses[id] > 1) return true;
    }
  }
  return false;
}

enum class Difference { kNone, kReceiver, kGuide, kOther };

// How a new channel differs from a stored one, over the keys that matter to what runs and to
// the programme guide.
Difference channelCompare(const Channel& next, const Channel& stored) {
  const bool same = next.enable == stored.enable && next.media_access == stored.media_access &&
                    next.vod_access == stored.vod_access && next.name == stored.name &&
                    next.storage == stored.storage && next.duration == stored.duration &&
                    next.authorizer == stored.authorizer;
  const bool receiver = next.receiver == stored.receiver;
  const bool guide = next.tvg_id == stored.tvg_id && next.tvg_logo == stored.tvg_logo;
  if (same && receiver && guide) return Difference::kNone;
  if (same && guide) return Difference::kReceiver;
  if (same && receiver) return Difference::kGuide;
  return Difference::kOther;
}

// Whether a channel other than `key` uses the receiver, as its receiver or as a backup: a
// receiver feeds one channel at a time.
bool ReceiverUsedByOther(const std::map<std::string, Channel>& channels, const std::string& key,
                         const std::string& receiver_id) {
  if (receiver_id.empty()) return false;
  for (const auto& [k, ch] : channels) {
    if (k == key) continue;
    if (ch.receiver == receiver_id) return true;
    if (std::find(ch.backups.begin(), ch.backups.end(), receiver_id) != ch.backups.end()) return true;
  }
  return false;
}

// Whether a channel other than `key` uses the receiver or one of the backups of `ch`.
bool InputsUsedByOther(const std::map<std::string, Channel>& channels, const std::string& key,
                       const Channel& ch) {
  if (ReceiverUsedByOther(channels, key, ch.receiver)) return true;
  for (const std::string& id : ch.backups) {
    if (ReceiverUsedByOther(channels, key, id)) return true;
  }
  return false;
}

// The backups name configured receivers, each once and none the channel's own receiver; the
// failover times are not negative. Answered 400 like a receiver that cannot be used.
web::Status CheckFailover(const Config& config, const Channel& ch) {
  if (ch.failover_after < 0) return web::HttpError(400, "failover_after must not be negative");
  if (ch.failback_after < 0) return web::HttpError(400, "failback_after must not be negative");
  std::set<std::string> seen;
  for (const std::string& id : ch.backups) {
    if (id.empty()) return web::HttpError(400, "backup receiver is not defined");
    if (id == ch.receiver) return web::HttpError(400, "backup " + id + " is the channel's receiver");
    if (!seen.insert(id).second) return web::HttpError(400, "backup " + id + " is named twice");
    auto it = config.receivers.find(id);
    if (it == config.receivers.end() || !it->second) return web::HttpError(400, "backup receiver not found");
  }
  return web::Ok();
}

// The directory of the archive of channel `key` in storage `storage_id`, or "" when the
// channel keeps no archive there.
std::string ArchiveDirectory(const Config& c, const std::string& storage_id, const std::string& key) {
  if (storage_id.empty()) return {};
  auto it = c.storages.find(storage_id);
  if (it == c.storages.end() || !it->second || !it->second->local || it->second->local->location.empty())
    return {};
  Result<std::string> dir = channel::storage::local::ChannelDirectory(it->second->local->location, key);
  return dir.ok() ? *dir : std::string();
}

// The archives a change gives up. They are removed once the change is in the file, outside the
// manager's locks, and only when no channel of the new configuration keeps its archive in the
// same directory (another storage on the same location, or an id that collapses to the same
// path).
class ArchiveRemovals {
 public:
  void Add(std::string key, std::string storage_id) {
    if (!storage_id.empty()) pending_.emplace_back(std::move(key), std::move(storage_id));
  }

  // Call once the mutation's configuration is final.
  void Schedule(Tx& tx) const {
    for (const auto& [key, storage_id] : pending_) {
      if (key.find('/') == std::string::npos) continue;
      const std::string dir = ArchiveDirectory(tx.Current(), storage_id, key);
      if (dir.empty()) continue;
      std::string keeper;
      for (const auto& [k, ch] : tx.Next().channels) {
        if (ArchiveDirectory(tx.Next(), ch.storage, k) == dir) {
          keeper = k;
          break;
        }
      }
      if (!keeper.empty()) {
        log::Printf("archive {} of {} stays: channel {} keeps its archive there", dir, key, keeper);
        continue;
      }
      std::shared_ptr<channel::storage::Storage> storage = tx.Current().storages.at(storage_id);
      // The store the storage keeps for the channel is closed first, so nothing writes the
      // index again once the files are gone.
      tx.Later([storage, key] { storage->Stop(key); });
      tx.RemoveArchiveLater(storage->local->location, key);
    }
  }

 private:
  std::vector<std::pair<std::string, std::string>> pending_;  // channel id, storage id
};

web::Status StartError(const Status& s) {
  return web::HttpError(400, s.error().Text());
}

// Group ids, variant names and the old names of renamed variants become directories and route
// segments.
bool SafeGroupIds(const ChannelGroup& g) {
  if (!IsSafeName(g.id)) return false;
  for (const auto& [name, v] : g.variants) {
    if (!IsSafeName(name)) return false;
    if (!v.old_name.empty() && !IsSafeName(v.old_name)) return false;
  }
  return true;
}

// One change of the channels; a change that leaves them as they were writes nothing.
web::Status ChangeChannels(Manager& m, const std::function<web::Status(Tx&)>& mutate) {
  return m.Manage([&](Tx& tx) -> web::Status {
    web::Status s = mutate(tx);
    if (s.ok() && tx.Next().channels == tx.Current().channels) tx.Unchanged();
    return s;
  });
}

// A change of the one stored channel the request names (admin only; 404 when there is none).
// `change` gets the transaction, the channel map and the channel's place in it.
template <class F>
web::Status ChangeStoredChannel(Manager& m, web::Ctx& c, F&& change) {
  if (web::Status s = api::CanChange(c); !s.ok()) return s;
  std::string id;
  if (web::Status s = api::RequireId(c, id); !s.ok()) return s;
  web::Status done = ChangeChannels(m, [&](Tx& tx) -> web::Status {
    auto& channels = tx.Next().channels;
    auto it = channels.find(id);
    if (it == channels.end()) return web::HttpError(404);
    return change(tx, channels, it);
  });
  return api::Finish(c, done);
}

// ---- channels ----

web::Status apiChannelGet(Manager& m, web::Ctx& c) {
  if (web::Status s = api::CanRead(c); !s.ok()) return s;
  std::string id;
  if (web::Status s = api::RequireId(c, id); !s.ok()) return s;
  Config config = m.Snapshot();
  auto it = config.channels.find(id);
  if (it == config.channels.end()) return web::HttpError(404);
  return web::SendJson(c, it->second);
}

// The channel's health timeline, oldest event first.
web::Status apiChannelEvents(Manager& m, web::Ctx& c) {
  if (web::Status s = api::CanRead(c); !s.ok()) return s;
  std::string id;
  if (web::Status s = api::RequireId(c, id); !s.ok()) return s;
  if (!m.Snapshot().channels.contains(id)) return web::HttpError(404);
  return web::SendJson(c, base::events::ChannelEvents{id, base::events::Timeline::Process().Read(id)});
}

// What runs of the channel: {"id":..., "running":bool, "active_receiver":...}, the last
// omitted while the channel does not run.
struct ChannelStatus {
  std::string id;
  bool running = false;
  std::string active_receiver;
};

void to_json(json::Value& j, const ChannelStatus& s) {
  j = json::Value::object();
  json::Put(j, "id", s.id);
  json::Put(j, "running", s.running);
  json::PutOmitEmpty(j, "active_receiver", s.active_receiver);
}

web::Status apiChannelStatus(Manager& m, web::Ctx& c) {
  if (web::Status s = api::CanRead(c); !s.ok()) return s;
  std::string id;
  if (web::Status s = api::RequireId(c, id); !s.ok()) return s;
  if (!m.Snapshot().channels.contains(id)) return web::HttpError(404);
  ChannelStatus status;
  status.id = id;
  if (std::shared_ptr<channelInstance> inst = m.ActiveChannel(id)) {
    status.running = true;
    status.active_receiver = inst->ActiveReceiver();
  }
  return web::SendJson(c, status);
}

web::Status apiChannelCreate(Manager& m, web::Ctx& c) {
  if (web::Status s = api::CanChange(c); !s.ok()) return s;
  ChannelCreateRequest req;
  if (web::Status s = web::ParseJson(c, req); !s.ok()) return s;
  if (req.channel.name.empty()) return web::HttpError(422);
  const std::string& id = req.id;
  Channel ch = req.channel;
  web::Status done = ChangeChannels(m, [&](Tx& tx) -> web::Status {
    auto& channels = tx.Next().channels;
    if (InputsUsedByOther(channels, id, ch)) return web::HttpError(409);
    if (!IsSafeChannelId(id)) return web::HttpError(422);
    if (channels.contains(id)) return web::HttpError(409);
    if (web::Status s = CheckFailover(tx.Next(), ch); !s.ok()) return s;
    if (ch.enable) {
      if (Status s = tx.Start(id, ch); !s.ok()) {
        if (s.error().Text() != kReceiverNotDefined) return StartError(s);
        // Kept, but off until it has a receiver.
        ch.enable = false;
        tx.Rebuild();
      }
    }
    channels[id] = ch;
    return web::Ok();
  });
  return api::Finish(c, done);
}

web::Status apiChannelUpdate(Manager& m, web::Ctx& c) {
  if (web::Status s = api::CanChange(c); !s.ok()) return s;
  std::string id;
  if (web::Status s = api::RequireId(c, id); !s.ok()) return s;
  Channel next;
  if (web::Status s = web::ParseJson(c, next); !s.ok()) return s;
  web::Status done = ChangeChannels(m, [&](Tx& tx) -> web::Status {
    auto& channels = tx.Next().channels;
    auto it = channels.find(id);
    if (it == channels.end()) return web::HttpError(404);
    const Channel stored = it->second;
    if ((next.receiver != stored.receiver || next.backups != stored.backups) &&
        InputsUsedByOther(channels, id, next))
      return web::HttpError(409);
    if (web::Status s = CheckFailover(tx.Next(), next); !s.ok()) return s;
    // Saving a channel unchanged leaves it running as it is.
    if (next == stored && tx.Running(id) == next.enable) return web::Ok();
    if (std::shared_ptr<channelInstance> inst = tx.Instance(id)) {
      if (inst->IsOnlyReceiverChanged(next)) {
        // In place: viewers keep the variant, its numbering and its archive.
        if (Status s = tx.SetInputs(id, next); !s.ok()) return StartError(s);
      } else {
        tx.Stop(id);
      }
    }
    if (!tx.Running(id) && next.enable) {
      if (Status s = tx.Start(id, next); !s.ok()) return StartError(s);
    }
    it->second = next;
    ArchiveRemovals removals;
    if (next.storage != stored.storage) removals.Add(id, stored.storage);
    removals.Schedule(tx);
    return web::Ok();
  });
  return api::Finish(c, done);
}

web::Status apiChannelDelete(Manager& m, web::Ctx& c) {
  return ChangeStoredChannel(m, c, [&](Tx& tx, auto& channels, auto it) -> web::Status {
    const std::string& id = it->first;
    tx.Stop(id);
    ArchiveRemovals removals;
    removals.Add(id, it->second.storage);
    channels.erase(it);
    removals.Schedule(tx);
    return web::Ok();
  });
}

web::Status apiChannelStart(Manager& m, web::Ctx& c) {
  return ChangeStoredChannel(m, c, [&](Tx& tx, auto&, auto it) -> web::Status {
    const std::string& id = it->first;
    if (tx.Running(id)) return web::Ok();
    Channel run = it->second;
    run.enable = true;
    if (Status s = tx.Start(id, run); !s.ok()) return StartError(s);
    it->second.enable = true;
    return web::Ok();
  });
}

web::Status apiChannelStop(Manager& m, web::Ctx& c) {
  return ChangeStoredChannel(m, c, [&](Tx& tx, auto&, auto it) -> web::Status {
    if (!it->second.enable) return web::Ok();
    tx.Stop(it->first);
    it->second.enable = false;
    return web::Ok();
  });
}

// ---- channel groups ----

web::Status apiChannelGroupGet(web::Ctx& c) {
  if (web::Status s = api::CanRead(c); !s.ok()) return s;
  std::string id;
  if (web::Status s = api::RequireId(c, id); !s.ok()) return s;
  // Groups are read with the whole configuration.
  return c.SendStatus(204);
}

web::Status apiChannelGroupCreate(Manager& m, web::Ctx& c) {
  if (web::Status s = api::CanChange(c); !s.ok()) return s;
  ChannelGroup g;
  if (web::Status s = web::ParseJson(c, g); !s.ok()) return s;
  if (g.name.empty() || g.variants.empty()) return web::HttpError(422);
  for (const auto& [name, v] : g.variants) {
    if (v.receiver.empty()) return web::HttpError(400, std::string(kReceiverNotDefined));
  }
  if (!SafeGroupIds(g)) return web::HttpError(422);
  std::vector<editChannel> edits = toAppChannel(g);
  web::Status done = ChangeChannels(m, [&](Tx& tx) -> web::Status {
    auto& channels = tx.Next().channels;
    if (FindChannelReceiverConflict(edits, channels)) return web::HttpError(409);
    for (const editChannel& e : edits) {
      if (channels.contains(e.id)) return web::HttpError(409);
    }
    if (g.enable) {
      for (editChannel& e : edits) {
        if (!e.channel.enable) continue;
        if (Status s = tx.Start(e.id, e.channel); !s.ok()) {
          if (s.error().Text() != kReceiverNotDefined) return StartError(s);
          e.channel.enable = false;
          tx.Rebuild();
        }
      }
    }
    for (const editChannel& e : edits) channels[e.id] = e.channel;
    return web::Ok();
  });
  return api::Finish(c, done);
}

web::Status apiChannelGroupUpdate(Manager& m, web::Ctx& c) {
  if (web::Status s = api::CanChange(c); !s.ok()) return s;
  std::string query_id;
  if (web::Status s = api::RequireId(c, query_id); !s.ok()) return s;
  ChannelGroup g;
  if (web::Status s = web::ParseJson(c, g); !s.ok()) return s;
  std::vector<editChannel> edits = toAppChannel(g);
  if (edits.empty()) return web::HttpError(422);
  if (!SafeGroupIds(g)) return web::HttpError(422);
  web::Status done = ChangeChannels(m, [&](Tx& tx) -> web::Status {
    tx.SetRestoreLog("apiChannelGroupUpdate restoreChannel error:");
    const std::map<std::string, Channel>& stored = tx.Current().channels;
    // The stored variants the edit no longer names go first; a variant listed without its
    // old name is such a removal followed by a new channel under the same id.
    std::vector<editChannel> all = getDeletdChannels(g, stored);
    const size_t deletions = all.size();
    all.insert(all.end(), edits.begin(), edits.end());
    // The group view does not carry the failover settings: a variant keeps those it had.
    for (size_t i = deletions; i < all.size(); ++i) {
      auto was = stored.find(all[i].oldId);
      if (was == stored.end()) continue;
      all[i].channel.backups = was->second.backups;
      all[i].channel.failover_after = was->second.failover_after;
      all[i].channel.failback_after = was->second.failback_after;
      // A backup that became the variant's receiver is no longer a backup of it.
      std::erase(all[i].channel.backups, all[i].channel.receiver);
    }
    if (FindChannelReceiverConflict(all, stored)) return web::HttpError(409);

    bool wasEnabled = false;
    for (const editChannel& e : all) {
      auto it = stored.find(e.id);
      if (it != stored.end() && it->second.enable) wasEnabled = true;
    }
    if (g.enable != wasEnabled) {
      for (size_t i = deletions; i < all.size(); ++i) all[i].channel.enable = g.enable;
    }
    for (size_t i = deletions; i < all.size(); ++i) {
      if (!all[i].oldId.empty() && !stored.contains(all[i].oldId)) return web::HttpError(404);
    }

    // Every stop comes before every start: a receiver freed by one variant may feed
    // another, and stopping a channel detaches whatever its receiver feeds.
    std::vector<std::string> stops;
    std::vector<const editChannel*> starts;
    for (size_t i = 0; i < deletions; ++i) stops.push_back(all[i].id);
    for (size_t i = deletions; i < all.size(); ++i) {
      const editChannel& e = all[i];
      auto cur = stored.find(e.id);
      if (e.oldId == e.id && cur != stored.end() && tx.Running(e.id)) {
        const Difference d = channelCompare(e.channel, cur->second);
        if (d == Difference::kNone || (e.channel.enable && d == Difference::kGuide)) continue;
      }
      if (!e.oldId.empty()) stops.push_back(e.oldId);
      stops.push_back(e.id);
      if (e.channel.enable) starts.push_back(&e);
    }
    for (const std::string& key : stops) tx.Stop(key);
    for (const editChannel* e : starts) {
      if (Status s = tx.Start(e->id, e->channel); !s.ok()) return StartError(s);
    }

    auto& channels = tx.Next().channels;
    ArchiveRemovals removals;
    for (size_t i = 0; i < deletions; ++i) channels.erase(all[i].id);
    for (size_t i = deletions; i < all.size(); ++i) {
      const editChannel& e = all[i];
      if (!e.oldId.empty()) {
        const Channel& was = stored.at(e.oldId);
        if (e.channel.storage != was.storage) removals.Add(e.oldId, was.storage);
      }
      if (e.id != e.oldId) {
        tx.Rebuild();
        if (!e.oldId.empty()) channels.erase(e.oldId);
      }
    }
    for (size_t i = deletions; i < all.size(); ++i) channels[all[i].id] = all[i].channel;
    removals.Schedule(tx);
    return web::Ok();
  });
  return api::Finish(c, done);
}

web::Status apiChannelGroupDelete(Manager& m, web::Ctx& c) {
  if (web::Status s = api::CanChange(c); !s.ok()) return s;
  std::string id;
  if (web::Status s = api::RequireId(c, id); !s.ok()) return s;
  web::Status done = ChangeChannels(m, [&](Tx& tx) -> web::Status {
    auto& channels = tx.Next().channels;
    std::vector<std::string> keys;
    for (const auto& [key, ch] : channels) {
      if (SplitChannelId(key) && GroupOf(key) == id) keys.push_back(key);
    }
    if (keys.empty()) return web::HttpError(404);
    ArchiveRemovals removals;
    for (const std::string& key : keys) {
      tx.Stop(key);
      removals.Add(key, channels.at(key).storage);
      channels.erase(key);
    }
    removals.Schedule(tx);
    return web::Ok();
  });
  return api::Finish(c, done);
}

}  // namespace

void RegisterChannelRoutes(web::App& app, std::shared_ptr<Manager> manager) {
  web::Group g = app.MakeGroup("/api/ott");
  auto route = [manager](web::Status (*handler)(Manager&, web::Ctx&)) {
    return [manager, handler](web::Ctx& c) { return handler(*manager, c); };
  };
  g.Get("/channel", route(apiChannelGet));
  g.Post("/channel", route(apiChannelCreate));
  g.Put("/channel", route(apiChannelUpdate));
  g.Delete("/channel", route(apiChannelDelete));
  g.Post("/channel/start", route(apiChannelStart));
  g.Post("/channel/stop", route(apiChannelStop));
  g.Get("/channel/events", route(apiChannelEvents));
  g.Get("/channel/status", route(apiChannelStatus));
  g.Get("/channelGroup", apiChannelGroupGet);
  g.Post("/channelGroup", route(apiChannelGroupCreate));
  g.Put("/channelGroup", route(apiChannelGroupUpdate));
  g.Delete("/channelGroup", route(apiChannelGroupDelete));
}

}  // namespace vexa::core::ott
