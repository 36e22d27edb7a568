#pragma once
// Channel lists in M3U form: reading a provider's list into proposed channels (the import
// preview) and writing the channel groups out as a list for players (the export).
//
// Everything here but the fetch is a pure function of its arguments. The fetch blocks its
// caller for up to its deadline: it runs on a worker thread, never on a thread that serves HTTP
// connections (the client refuses those).

#include <chrono>
#include <cstdint>
#include <map>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "core/ott/manager.h"

namespace vexa::transport::http {
class Client;
}

namespace vexa::core::ott {

// One playlist entry. In a preview: the title, the proposed channel path and the URI. In an
// import: the name, path and address to create (`id` is echoed back only). In an export: the
// channel group id, the title and the URI to write.
struct playListItem {
  std::string id;
  std::string name;
  std::string channel_path;
  std::string address;

  bool operator==(const playListItem&) const = default;
};

// Keys "id", "name", "channel_path", "address", always written.
void to_json(json::Value& j, const playListItem& p);
void from_json(const json::Value& j, playListItem& p);

// The bodies of the import and the export: entries under keys of the client's choosing.
using putRequest = std::map<std::string, playListItem>;
using putResult = std::map<std::string, playListItem>;

// At most this many entries are imported by one request.
inline constexpr size_t kMaxImportEntries = 256;

// A channel path for a title: its lower-case letters and digits, with "-" for a run of "-",
// "." or "_" between them. A result of three characters or fewer is replaced by `counter` in
// base 36, and the counter is returned one higher; otherwise it is returned unchanged.
std::pair<std::string, int64_t> generateChannelPath(std::string_view name, int64_t counter);

// The entries of a playlist with their proposed paths, and the counter after them.
struct parsedPlayList {
  std::vector<playListItem> items;
  int64_t counter = 0;
};

// Decodes an M3U text: one entry per "#EXTINF" in order, name and address trimmed of spaces,
// paths proposed with the counter carried from entry to entry. Fails with the decoder's text.
Result<parsedPlayList> parseM3UData(std::string_view data, int64_t counter);

// Limits of a playlist fetch.
struct FetchLimits {
  std::chrono::milliseconds deadline{15000};  // the whole exchange, body included
  uint64_t max_body = 4 * 1024 * 1024;
};

// The client playlist fetches go through: http and https only (redirects too), at most three
// redirects.
transport::http::Client& ImportClient();

// Fetches a playlist with GET. The error text is fit to show to the caller: the transport
// failure's short reason, or for an answer other than 200 its status code and the code's
// standard reason phrase (never the remote's own text). The body is closed on every path.
Result<std::string> fetchM3U(transport::http::Client& client, const std::string& url,
                             const FetchLimits& limits, std::stop_token stop = {});

// Fetches and parses (the fetch errors as above, then parseM3UData's).
Result<parsedPlayList> parseM3UUrl(transport::http::Client& client, const std::string& url, int64_t counter,
                                   const FetchLimits& limits, std::stop_token stop = {});

// Whole days of archive a channel group can promise to players: the shortest depth in hours
// (a channel's own, else its storage's) among its channels whose storage has a location, rounded
// down to whole days. 0: no catch-up.
int64_t catchupDays(const Config& config, const std::string& group_id);

// The export playlist: "#EXTM3U", then for each entry, ordered by group id, name and address,
// an "#EXTINF:-1" line with the group's programme-guide and catch-up attributes and the name
// as its title, and the address on the next line. No value can end an attribute or a line early.
std::string createExportPlayList(const putRequest& request, const Config& config);

}  // namespace vexa::core::ott
