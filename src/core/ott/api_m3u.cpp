// Channel lists in M3U form over the management API: the import preview (a playlist fetched from
// a URL or uploaded), the import of the entries the operator kept, and the export.
//
// The preview by URL waits on another server, so it runs on a worker thread (Ctx::Defer), never
// on the connection's; the fetch is over before the path counter is stored through a change.
// The import is one management change: disabled receivers and channels, nothing started.

#include <fmt/format.h>

#include <boost/url/parse.hpp>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json.h"
#include "base/log.h"
#include "base/random.h"
#include "core/ott/api.h"
#include "core/ott/channel.h"
#include "core/ott/m3u.h"
#include "core/ott/manage.h"
#include "core/ott/requests.h"
#include "core/server/web/json_body.h"
#include "core/user/crypto.h"
#include "transport/http/client.h"

namespace vexa::core::ott {

namespace web = server::web;

namespace {

constexpr std::string_view kChannelExists = "Channel(s) already exists";
constexpr std::string_view kReceiverExists = "Receiver(s) already exists";

// The entries an import skipped, by reason; each list omitted when empty.
struct importResult {
  std::vector<playListItem> channels;
  std::vector<playListItem> receivers;
  bool empty() const { return channels.empty() && receivers.empty(); }
};

void to_json(json::Value& j, const importResult& r) {
  j = json::Value::object();
  json::PutOmitEmpty(j, kChannelExists, r.channels);
  json::PutOmitEmpty(j, kReceiverExists, r.receivers);
}

// Parses a playlist with the configured path counter and stores the counter it ends with. A
// preview running meanwhile may have moved the counter: the list is then numbered again from
// the stored value, so two previews never propose the same generated path. A failure to store
// the counter does not fail the preview.
Result<parsedPlayList> ParseAndCount(Manager& m, const std::string& data) {
  const int64_t start = m.Snapshot().channel_path_counter;
  Result<parsedPlayList> list = parseM3UData(data, start);
  if (!list.ok() || list->counter == start) return list;
  Status s = m.Change([&](Config& c) -> Result<bool> {
    if (c.channel_path_counter != start) {
      Result<parsedPlayList> again = parseM3UData(data, c.channel_path_counter);
      if (again.ok()) *list = std::move(*again);
    }
    if (c.channel_path_counter == list->counter) return false;
    c.channel_path_counter = list->counter;
    return true;
  });
  if (!s.ok()) log::Printf("M3U import: the channel path counter is not saved: {}", s.error().Text());
  return list;
}

web::Status SendList(web::Ctx& c, Result<parsedPlayList> list) {
  if (!list.ok()) return web::HttpError(422, list.error().Text());
  return web::SendJson(c, list->items);
}

web::Status PreviewFromUrl(web::Ctx& c, const std::shared_ptr<Manager>& m) {
  // Fetching on the service's behalf reaches whatever the service can reach: admins only.
  if (web::Status s = api::CanChange(c); !s.ok()) return s;
  std::string url;
  if (web::Status s = api::RequireId(c, url); !s.ok()) return s;
  auto ref = boost::urls::parse_uri_reference(url);
  if (!ref) return web::HttpError(400, ref.error().message());
  if (!ref->has_scheme() && !ref->path().starts_with('/'))
    return web::HttpError(400, "invalid URI for request");
  return c.Defer([m, url](web::Ctx& w) -> web::Status {
    Result<std::string> data = fetchM3U(ImportClient(), url, FetchLimits{}, m->StopToken());
    if (!data.ok()) return web::HttpError(422, data.error().Text());
    return SendList(w, ParseAndCount(*m, *data));
  });
}

web::Status PreviewFromUpload(web::Ctx& c, Manager& m) {
  if (web::Status s = api::CanRead(c); !s.ok()) return s;
  if (c.Body().size() <= 1) return web::HttpError(422, "Empty file");
  std::string encoded;
  if (web::Status s = web::ParseJson(c, encoded); !s.ok()) return s;
  std::optional<std::string> data = user::Base64Decode(encoded);
  if (!data) return web::HttpError(500, "illegal base64 data");
  return SendList(c, ParseAndCount(m, *data));
}

// One entry of an import, checked.
struct importEntry {
  const playListItem* item;
  std::string channel_id;
  std::string address;
  std::string name;
};

web::Status Import(web::Ctx& c, Manager& m) {
  if (web::Status s = api::CanChange(c); !s.ok()) return s;
  putResult body;
  if (web::Status s = web::ParseJson(c, body); !s.ok()) return s;
  if (body.size() > kMaxImportEntries)
    return web::HttpError(413, "The maximum number of receivers and channels is 256");

  std::vector<importEntry> entries;
  entries.reserve(body.size());
  for (const auto& [key, item] : body) {
    std::string address(TrimSpace(item.address));
    std::string path(TrimSpace(item.channel_path));
    if (address.empty() || path.empty())
      return web::HttpError(400, "Address and channel path cannot be empty");
    // The path becomes a group id: one name, as the channel routes take it.
    if (!IsSafeName(path)) return web::HttpError(400, fmt::format("Invalid channel path \"{}\"", path));
    entries.push_back(
        importEntry{&item, path + "/main", std::move(address), std::string(TrimSpace(item.name))});
  }

  importResult skipped;
  web::Status s = m.Manage([&](Tx& tx) -> web::Status {
    skipped = {};
    std::set<std::string> sources;
    for (const auto& [id, r] : tx.Current().receivers) {
      if (r) sources.insert(r->source);
    }
    bool created = false;
    for (const importEntry& e : entries) {
      // Next() holds what this request created already, so a repeated path or address is
      // reported like an existing one.
      const bool channelExists = tx.Next().channels.contains(e.channel_id);
      const bool receiverExists = sources.contains(e.address);
      if (channelExists) skipped.channels.push_back(*e.item);
      if (receiverExists) skipped.receivers.push_back(*e.item);
      if (channelExists || receiverExists) continue;

      const std::string receiverId = base::NewUUID();
      auto r = std::make_shared<receiver::Receiver>();
      r->enable = false;
      r->name = e.name;
      r->source = e.address;
      tx.Next().receivers[receiverId] = std::move(r);
      Channel ch;
      ch.enable = false;
      ch.name = e.name;
      ch.receiver = receiverId;
      tx.Next().channels[e.channel_id] = std::move(ch);
      sources.insert(e.address);
      created = true;
    }
    if (!created) tx.Unchanged();
    return web::Ok();
  });
  if (!s.ok()) return s;
  if (skipped.empty()) return c.SendStatus(204);
  return web::SendJson(c, skipped);
}

web::Status Export(web::Ctx& c, Manager& m) {
  if (web::Status s = api::CanRead(c); !s.ok()) return s;
  putRequest body;
  if (web::Status s = web::ParseJson(c, body); !s.ok()) return s;
  return c.SendString(createExportPlayList(body, m.Snapshot()));
}

}  // namespace

void RegisterM3uRoutes(web::App& app, std::shared_ptr<Manager> manager) {
  auto g = app.MakeGroup("/api/ott");
  g.Get("/receiver/importm3u", [manager](web::Ctx& c) { return PreviewFromUrl(c, manager); });
  g.Post("/receiver/importm3u", [manager](web::Ctx& c) { return PreviewFromUpload(c, *manager); });
  g.Put("/receiver/importm3u", [manager](web::Ctx& c) { return Import(c, *manager); });
  g.Put("/channel/exportm3u", [manager](web::Ctx& c) { return Export(c, *manager); });
}

}  // namespace vexa::core::ott
