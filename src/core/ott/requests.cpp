/*
 * Provides JSON conversion for the API request and response bodies. A create request has the
 * record's keys flattened into the same object as "id". Encoding writes "id", then appends the
 * record's own encoding. Decoding reads "id" and builds the record only if at least one of its
 * keys is present with a non-null value, so callers can tell a missing record from an empty one.
 * The receiver status types map directly to totalBytes/speed objects and a receivers map that is
 * left out when empty.
 */
#include "core/ott/requests.h"

#include <initializer_list>
#include <string_view>

namespace vexa::core::ott {

namespace {

// True when the flat body carries at least one of the embedded record's keys.
bool HasAnyKey(const json::Value& j, std::initializer_list<std::string_view> keys) {
  // A key whose value is null counts as absent, so {"id":"x","name":null} yields false.
  for (std::string_view k : keys) {
    auto it = j.find(k);
    if (it != j.end() && !it->is_null()) return true;
  }
  return false;
}

// Adds every key of `inner` after those already in `j`.
void Append(json::Value& j, const json::Value& inner) {
  for (auto it = inner.begin(); it != inner.end(); ++it) j[it.key()] = it.value();
}

}  // namespace

// "id" is put first so that it precedes the appended record keys.
void to_json(json::Value& j, const ChannelCreateRequest& r) {
  j = json::Value::object();
  json::Put(j, "id", r.id);
  if (r.channel) {
    json::Value inner;
    to_json(inner, *r.channel);
    Append(j, inner);
  }
}

// The key list must match the keys Channel decodes. A key missing from this list would leave a
// body containing only that key decoded as having no channel.
void from_json(const json::Value& j, ChannelCreateRequest& r) {
  json::RequireObject(j);
  json::Get(j, "id", r.id);
  if (HasAnyKey(j, {"enable", "name", "storage", "duration", "authorizer", "address", "receiver", "tvg_id",
                    "tvg_logo", "media_access", "vod_access", "index"})) {
    if (!r.channel) r.channel.emplace();
    // The record decodes from the same flat object, so it also sees "id" alongside its own keys.
    from_json(j, *r.channel);
  }
}

void to_json(json::Value& j, const ReceiverCreateRequest& r) {
  j = json::Value::object();
  json::Put(j, "id", r.id);
  if (r.receiver) {
    json::Value inner;
    to_json(inner, *r.receiver);
    Append(j, inner);
  }
}

void from_json(const json::Value& j, ReceiverCreateRequest& r) {
  json::RequireObject(j);
  json::Get(j, "id", r.id);
  if (HasAnyKey(j, {"enable", "name", "source", "ReceiverID"})) {
    // An existing receiver is reused; a new one is allocated only when there is none yet.
    if (!r.receiver) r.receiver = std::make_shared<receiver::Receiver>();
    from_json(j, *r.receiver);
  }
}

void to_json(json::Value& j, const ReceiverStatus& s) {
  j = json::Value::object();
  json::Put(j, "totalBytes", s.totalBytes);
  json::Put(j, "speed", s.speed);
}

void from_json(const json::Value& j, ReceiverStatus& s) {
  json::RequireObject(j);
  json::Get(j, "totalBytes", s.totalBytes);
  json::Get(j, "speed", s.speed);
}

void to_json(json::Value& j, const ReceiverStatusResponse& r) {
  j = json::Value::object();
  // An empty map writes no "receivers" key, so an empty response encodes as {}.
  json::PutOmitEmpty(j, "receivers", r.receivers);
}

void from_json(const json::Value& j, ReceiverStatusResponse& r) {
  json::RequireObject(j);
  json::Get(j, "receivers", r.receivers);
}

}  // namespace vexa::core::ott
