#pragma once
// Channel configuration records: the channels of the "channels" map (keyed "group/variant"),
// the group view the management API exchanges, and the HLS access settings.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json.h"

namespace vexa::core::ott {

// A channel id is "<group id>/<variant name>": split at the last "/". Without "/" there is no
// group. Either part may be empty here; IsValidChannelId says whether both are present.
std::optional<std::pair<std::string_view, std::string_view>> SplitChannelId(std::string_view id);
// True when the id has a non-empty group id and a non-empty variant name.
bool IsValidChannelId(std::string_view id);
// A name that becomes one directory of an archive and one segment of the viewer routes: one or
// more of [A-Za-z0-9_.-], not starting with a dot. Group ids, variant names and the HLS access
// names must be such names when they are set through the API.
bool IsSafeName(std::string_view name);
// True when the group id and the variant name are each a safe name.
bool IsSafeChannelId(std::string_view id);

// One configured channel: one variant of a channel group.
struct Channel {
  bool enable = false;     // kept running while true
  std::string name;        // display name; also the service name in the transport stream
  std::string storage;     // storage id; empty: segments only in memory
  int64_t duration = 0;    // archive depth in hours; 0: the storage's own
  std::string authorizer;  // authorizer id; empty: no authorization
  std::string address;     // legacy source address, turned into a receiver on load
  std::string receiver;    // receiver id: the primary source
  // Receivers the channel switches to, in this order, when its source delivers no media.
  std::vector<std::string> backups;
  int64_t failover_after = 0;  // seconds of no media before a switch; 0: kDefaultFailoverAfter
  int64_t failback_after =
      0;  // seconds the primary must run cleanly before the switch back; 0: kDefaultFailbackAfter
  int64_t tvg_id = 0;        // programme-guide id for playlist export
  std::string tvg_logo;      // logo URL for playlist export
  std::string media_access;  // shown and compared; the viewer routes use the HLS settings' value
  std::string vod_access;    // as media_access
  std::string index;         // as media_access

  // Not written: the variant name, set from the channel id when the viewer routes are built.
  std::string variant_name;

  bool operator==(const Channel&) const = default;
};

inline constexpr int64_t kDefaultFailoverAfter = 3;
inline constexpr int64_t kDefaultFailbackAfter = 30;

// Keys in the order above; "enable" and "name" always, the others omitted when empty.
void to_json(json::Value& j, const Channel& c);
void from_json(const json::Value& j, Channel& c);

// One variant inside a channel group.
struct Variant {
  bool enable = false;
  std::string receiver;  // receiver id
  std::string old_name;  // the variant's name before this edit; omitted when empty
};

void to_json(json::Value& j, const Variant& v);
void from_json(const json::Value& j, Variant& v);

// The group view of the channels sharing one group id. Never stored in the file: exchanged
// over the API and derived from the channels for the whole-configuration view.
struct ChannelGroup {
  std::string id;       // always written
  bool enable = false;  // always written
  std::string name;     // always written
  std::string storage;
  int64_t duration = 0;
  std::string authorizer;
  std::string media_access;
  std::string vod_access;
  int64_t tvg_id = 0;
  std::string tvg_logo;
  std::map<std::string, Variant> variants;  // variant name -> variant
  std::string index;
  int64_t diskFull = 0;  // accepted and ignored
};

void to_json(json::Value& j, const ChannelGroup& g);
void from_json(const json::Value& j, ChannelGroup& g);

// HLS settings for every channel. The application fills in zero numbers with their defaults.
struct HlsAccess {
  std::string media_access;            // name of the media-access playlist
  std::string vod_access;              // name of the VOD-access playlist
  std::string index;                   // master playlist name; empty counts as "index"
  int64_t segment_duration = 0;        // seconds, 2 to 30 (default 3)
  int64_t segment_playlist_count = 0;  // 3 to 15 (default 8)
  int64_t pause_storage_duration = 0;  // minutes, at least 1 (default 30)

  bool operator==(const HlsAccess&) const = default;
};

// All six keys always written.
void to_json(json::Value& j, const HlsAccess& h);
void from_json(const json::Value& j, HlsAccess& h);

}  // namespace vexa::core::ott
