#include "core/ott/m3u.h"

#include <fmt/format.h>

#include <algorithm>
#include <boost/url/parse.hpp>
#include <limits>
#include <optional>
#include <tuple>
#include <variant>

#include "channel/storage/local/local_storage.h"
#include "core/ott/channel.h"
#include "core/ott/requests.h"
#include "core/server/web/status.h"
#include "m3u8/m3u8.h"
#include "transport/http/client.h"

namespace vexa::core::ott {

namespace http = transport::http;

namespace {

bool IsLowerAlnum(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z');
}

std::string Base36(int64_t n) {
  static constexpr std::string_view kDigits = "0123456789abcdefghijklmnopqrstuvwxyz";
  if (n == 0) return {};
  const bool negative = n < 0;
  // Work on the magnitude as unsigned, so the smallest value has one too.
  uint64_t u = negative ? 0 - static_cast<uint64_t>(n) : static_cast<uint64_t>(n);
  std::string out;
  while (u > 0) {
    out.push_back(kDigits[u % 36]);
    u /= 36;
  }
  if (negative) out.push_back('-');
  std::reverse(out.begin(), out.end());
  return out;
}

// A URL written as an attribute value or on a line of its own: control characters (CR and LF
// among them) and, inside an attribute, the double quote are percent-encoded, so the value can
// end neither its attribute nor its line. A leading "#" would make the line a tag.
std::string EscapeUrl(std::string_view url, bool in_attribute) {
  url = TrimSpace(url);
  std::string out;
  out.reserve(url.size());
  for (size_t i = 0; i < url.size(); ++i) {
    const auto c = static_cast<unsigned char>(url[i]);
    if (c < 0x20 || c == 0x7f || (in_attribute && c == '"') || (i == 0 && c == '#')) {
      out += fmt::format("%{:02X}", c);
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

// A title after the comma may hold anything but a line end; control characters become blanks.
std::string EscapeTitle(std::string_view title) {
  std::string out(title);
  for (char& c : out) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f) c = ' ';
  }
  return out;
}

// Whether an address already carries a query, so further parameters join with "&".
bool HasQuery(std::string_view address) {
  auto ref = boost::urls::parse_uri_reference(address);
  if (ref) return ref->has_query();
  return address.find('?') != std::string_view::npos;
}

// The channels of one group (exact group id), in id order.
std::vector<const Channel*> GroupChannels(const Config& config, std::string_view group_id) {
  std::vector<const Channel*> out;
  for (auto it = config.channels.lower_bound(std::string(group_id)); it != config.channels.end(); ++it) {
    if (it->first.compare(0, group_id.size(), group_id) != 0) break;
    auto parts = SplitChannelId(it->first);
    if (parts && parts->first == group_id) out.push_back(&it->second);
  }
  return out;
}

}  // namespace

void to_json(json::Value& j, const playListItem& p) {
  j = json::Value::object();
  json::Put(j, "id", p.id);
  json::Put(j, "name", p.name);
  json::Put(j, "channel_path", p.channel_path);
  json::Put(j, "address", p.address);
}

void from_json(const json::Value& j, playListItem& p) {
  json::RequireObject(j);
  json::Get(j, "id", p.id);
  json::Get(j, "name", p.name);
  json::Get(j, "channel_path", p.channel_path);
  json::Get(j, "address", p.address);
}

std::pair<std::string, int64_t> generateChannelPath(std::string_view name, int64_t counter) {
  std::string path;
  bool afterAlnum = false;  // the last character appended was a letter or digit
  for (char raw : name) {
    char c = raw;
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (IsLowerAlnum(c)) {
      path.push_back(c);
      afterAlnum = true;
    } else if (c == '-' || c == '.' || c == '_') {
      if (afterAlnum) path.push_back('-');
      afterAlnum = false;
    }
    // Anything else is dropped and leaves the state as it was.
  }
  if (!path.empty() && path.back() == '-') path.pop_back();
  if (path.size() > 3) return {std::move(path), counter};
  return {Base36(counter), counter + 1};
}

Result<parsedPlayList> parseM3UData(std::string_view data, int64_t counter) {
  Result<m3u8::Playlist> playlist = m3u8::Decode(data);
  if (!playlist.ok()) return playlist.error();
  parsedPlayList out;
  for (const m3u8::Item& item : playlist->Items) {
    const auto* inf = std::get_if<m3u8::ExtInf>(&item);
    if (inf == nullptr) continue;
    auto [path, next] = generateChannelPath(inf->Name, counter);
    counter = next;
    out.items.push_back(playListItem{.id = "",
                                     .name = std::string(TrimSpace(inf->Name)),
                                     .channel_path = std::move(path),
                                     .address = std::string(TrimSpace(inf->Address))});
  }
  out.counter = counter;
  return out;
}

http::Client& ImportClient() {
  static http::Client client([] {
    http::Options o;
    o.connect_timeout = std::chrono::seconds(5);
    o.tls_handshake_timeout = std::chrono::seconds(5);
    // The request's deadline bounds the whole exchange; a slow first answer is not an error
    // of its own.
    o.header_timeout = std::chrono::milliseconds(0);
    o.idle_timeout = std::chrono::milliseconds(0);
    o.max_redirects = 3;
    o.max_idle_per_host = 1;
    return o;
  }());
  return client;
}

Result<std::string> fetchM3U(http::Client& client, const std::string& url, const FetchLimits& limits,
                             std::stop_token stop) {
  http::Request req;
  req.url = url;
  req.deadline = limits.deadline;
  req.max_body = limits.max_body;
  Result<http::Response> res = client.Open(req, stop);
  if (!res.ok()) return Error(http::Reason(res.error()));
  http::Response& r = *res;
  if (r.status != 200) {
    r.Close();
    std::string_view text = server::web::StatusText(r.status);
    return Error(text.empty() ? std::to_string(r.status) : fmt::format("{} {}", r.status, text));
  }
  Result<std::string> body = r.ReadAll();
  r.Close();
  if (!body.ok()) return Error(http::Reason(body.error()));
  return std::move(*body);
}

Result<parsedPlayList> parseM3UUrl(http::Client& client, const std::string& url, int64_t counter,
                                   const FetchLimits& limits, std::stop_token stop) {
  Result<std::string> data = fetchM3U(client, url, limits, std::move(stop));
  if (!data.ok()) return data.error();
  return parseM3UData(*data, counter);
}

int64_t catchupDays(const Config& config, const std::string& group_id) {
  std::optional<int64_t> hours;
  for (const Channel* ch : GroupChannels(config, group_id)) {
    if (ch->storage.empty()) continue;
    auto st = config.storages.find(ch->storage);
    // A storage without a location keeps nothing.
    if (st == config.storages.end() || !st->second || !st->second->local ||
        st->second->local->location.empty())
      continue;
    const int64_t depth = ch->duration != 0 ? ch->duration : st->second->duration;
    // Players may ask for any day promised, so the group promises what its shortest archive
    // keeps.
    hours = hours ? std::min(*hours, depth) : depth;
  }
  if (!hours || *hours <= 0) return 0;
  return *hours / 24;
}

std::string createExportPlayList(const putRequest& request, const Config& config) {
  std::vector<const playListItem*> entries;
  entries.reserve(request.size());
  for (const auto& [key, item] : request) entries.push_back(&item);
  // Map keys are unique and visited in order, so equal entries keep a fixed order as well.
  std::stable_sort(entries.begin(), entries.end(), [](const playListItem* a, const playListItem* b) {
    return std::tie(a->id, a->name, a->address) < std::tie(b->id, b->name, b->address);
  });

  std::string out = "#EXTM3U\n";
  for (const playListItem* item : entries) {
    std::string guide;
    std::vector<const Channel*> group = GroupChannels(config, item->id);
    if (!group.empty()) {
      const Channel& first = *group.front();
      if (first.tvg_id > 0) guide += fmt::format(" tvg-id=\"{}\"", first.tvg_id);
      if (!first.tvg_logo.empty()) guide += fmt::format(" tvg-logo=\"{}\"", EscapeUrl(first.tvg_logo, true));
    }
    std::string catchup;
    if (const int64_t days = catchupDays(config, item->id); days > 0) {
      catchup = fmt::format(" catchup=\"append\" catchup-days=\"{}\" catchup-source=\"{}start=${{start}}\"",
                            days, HasQuery(item->address) ? '&' : '?');
    }
    out += fmt::format("#EXTINF:-1{}{}, {}\n", guide, catchup, EscapeTitle(item->name));
    out += EscapeUrl(item->address, false);
    out += '\n';
  }
  return out;
}

}  // namespace vexa::core::ott
