/*
 * Checks channel ids of the form group/variant and converts the channel, variant, group and HLS
 * settings records to and from JSON. IsValidChannelId and IsSafeChannelId both go through
 * SplitChannelId, and the safe check also holds each part to IsSafeName's characters. Each to_json
 * replaces the target with a new object and writes its keys in a fixed order, some with Put and
 * the rest with PutOmitEmpty. Each from_json checks for an object with RequireObject before
 * reading the same keys with Get.
 */
#include "core/ott/channel.h"

namespace vexa::core::ott {

std::optional<std::pair<std::string_view, std::string_view>> SplitChannelId(std::string_view id) {
  // The split is at the last slash, so a group part may itself hold slashes: "a/b/hd" gives group
  // "a/b" and variant "hd".
  size_t slash = id.rfind('/');
  if (slash == std::string_view::npos) return std::nullopt;
  // Neither part is checked here: "grp/" yields ("grp", "") and "/hd" yields ("", "hd").
  return std::make_pair(id.substr(0, slash), id.substr(slash + 1));
}

bool IsValidChannelId(std::string_view id) {
  auto parts = SplitChannelId(id);
  // Both "grp/" and "/hd" fail here, while "grp/hd" passes.
  return parts && !parts->first.empty() && !parts->second.empty();
}

bool IsSafeName(std::string_view name) {
  // A leading dot is refused, which rules out "." and ".." as well as names like ".x". Dots later
  // in the name pass, as in "hd.v2".
  if (name.empty() || name.front() == '.') return false;
  for (char c : name) {
    // Only ASCII letters, digits, underscore, dot and hyphen are allowed. A slash, a space or any
    // byte above 127 makes the name unsafe.
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
                    c == '.' || c == '-';
    if (!ok) return false;
  }
  return true;
}

bool IsSafeChannelId(std::string_view id) {
  auto split = SplitChannelId(id);
  // Splitting at the last slash and then checking both parts refuses "a/b/hd", because its group
  // "a/b" holds a slash. It also refuses "grp/", because an empty name is unsafe.
  return split && IsSafeName(split->first) && IsSafeName(split->second);
}

void to_json(json::Value& j, const Channel& c) {
  // Assigning a fresh object drops anything j held before, so only the keys written below appear.
  j = json::Value::object();
  // enable and name are written with Put even when they are false or empty.
  json::Put(j, "enable", c.enable);
  json::Put(j, "name", c.name);
  json::PutOmitEmpty(j, "storage", c.storage);
  json::PutOmitEmpty(j, "duration", c.duration);
  json::PutOmitEmpty(j, "authorizer", c.authorizer);
  json::PutOmitEmpty(j, "address", c.address);
  json::PutOmitEmpty(j, "receiver", c.receiver);
  json::PutOmitEmpty(j, "backups", c.backups);
  json::PutOmitEmpty(j, "failover_after", c.failover_after);
  json::PutOmitEmpty(j, "failback_after", c.failback_after);
  json::PutOmitEmpty(j, "tvg_id", c.tvg_id);
  json::PutOmitEmpty(j, "tvg_logo", c.tvg_logo);
  json::PutOmitEmpty(j, "media_access", c.media_access);
  json::PutOmitEmpty(j, "vod_access", c.vod_access);
  json::PutOmitEmpty(j, "index", c.index);
}

void from_json(const json::Value& j, Channel& c) {
  json::RequireObject(j);
  json::Get(j, "enable", c.enable);
  json::Get(j, "name", c.name);
  json::Get(j, "storage", c.storage);
  json::Get(j, "duration", c.duration);
  json::Get(j, "authorizer", c.authorizer);
  json::Get(j, "address", c.address);
  json::Get(j, "receiver", c.receiver);
  json::Get(j, "backups", c.backups);
  json::Get(j, "failover_after", c.failover_after);
  json::Get(j, "failback_after", c.failback_after);
  json::Get(j, "tvg_id", c.tvg_id);
  json::Get(j, "tvg_logo", c.tvg_logo);
  json::Get(j, "media_access", c.media_access);
  json::Get(j, "vod_access", c.vod_access);
  json::Get(j, "index", c.index);
}

void to_json(json::Value& j, const Variant& v) {
  j = json::Value::object();
  json::Put(j, "enable", v.enable);
  json::Put(j, "receiver", v.receiver);
  json::PutOmitEmpty(j, "old_name", v.old_name);
}

void from_json(const json::Value& j, Variant& v) {
  json::RequireObject(j);
  json::Get(j, "enable", v.enable);
  json::Get(j, "receiver", v.receiver);
  json::Get(j, "old_name", v.old_name);
}

void to_json(json::Value& j, const ChannelGroup& g) {
  j = json::Value::object();
  json::Put(j, "id", g.id);
  json::Put(j, "enable", g.enable);
  json::Put(j, "name", g.name);
  json::PutOmitEmpty(j, "storage", g.storage);
  json::PutOmitEmpty(j, "duration", g.duration);
  json::PutOmitEmpty(j, "authorizer", g.authorizer);
  json::PutOmitEmpty(j, "media_access", g.media_access);
  json::PutOmitEmpty(j, "vod_access", g.vod_access);
  json::PutOmitEmpty(j, "tvg_id", g.tvg_id);
  json::PutOmitEmpty(j, "tvg_logo", g.tvg_logo);
  json::PutOmitEmpty(j, "variants", g.variants);
  json::PutOmitEmpty(j, "index", g.index);
  json::PutOmitEmpty(j, "diskFull", g.diskFull);
}

void from_json(const json::Value& j, ChannelGroup& g) {
  json::RequireObject(j);
  json::Get(j, "id", g.id);
  json::Get(j, "enable", g.enable);
  json::Get(j, "name", g.name);
  json::Get(j, "storage", g.storage);
  json::Get(j, "duration", g.duration);
  json::Get(j, "authorizer", g.authorizer);
  json::Get(j, "media_access", g.media_access);
  json::Get(j, "vod_access", g.vod_access);
  json::Get(j, "tvg_id", g.tvg_id);
  json::Get(j, "tvg_logo", g.tvg_logo);
  json::Get(j, "variants", g.variants);
  json::Get(j, "index", g.index);
  json::Get(j, "diskFull", g.diskFull);
}

void to_json(json::Value& j, const HlsAccess& h) {
  j = json::Value::object();
  // Unlike the other records, every HLS field goes through Put, so zero numbers and empty names
  // are written too.
  json::Put(j, "media_access", h.media_access);
  json::Put(j, "vod_access", h.vod_access);
  json::Put(j, "index", h.index);
  json::Put(j, "segment_duration", h.segment_duration);
  json::Put(j, "segment_playlist_count", h.segment_playlist_count);
  json::Put(j, "pause_storage_duration", h.pause_storage_duration);
}

void from_json(const json::Value& j, HlsAccess& h) {
  json::RequireObject(j);
  json::Get(j, "media_access", h.media_access);
  json::Get(j, "vod_access", h.vod_access);
  json::Get(j, "index", h.index);
  json::Get(j, "segment_duration", h.segment_duration);
  json::Get(j, "segment_playlist_count", h.segment_playlist_count);
  json::Get(j, "pause_storage_duration", h.pause_storage_duration);
}

}  // namespace vexa::core::ott
