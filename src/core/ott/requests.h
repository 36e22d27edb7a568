#pragma once
// Bodies of the OTT management routes that are not configuration records themselves.

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"
#include "core/ott/channel.h"
#include "receiver/receiver.h"

namespace vexa::core::ott {

// `s` without the white space at both ends, as the routes take names, sources and paths.
inline std::string_view TrimSpace(std::string_view s) {
  constexpr std::string_view kSpace = " \t\n\v\f\r";
  const size_t first = s.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  const size_t last = s.find_last_not_of(kSpace);
  return s.substr(first, last - first + 1);
}

// "id" followed by every key of a channel, in one flat object.
struct ChannelCreateRequest {
  std::string id;
  std::optional<Channel> channel;  // absent when the body names no channel key
};

void to_json(json::Value& j, const ChannelCreateRequest& r);
void from_json(const json::Value& j, ChannelCreateRequest& r);

// "id" followed by every key of a receiver, in one flat object.
struct ReceiverCreateRequest {
  std::string id;
  std::shared_ptr<receiver::Receiver> receiver;  // null when the body names no receiver key
};

void to_json(json::Value& j, const ReceiverCreateRequest& r);
void from_json(const json::Value& j, ReceiverCreateRequest& r);

// Input rate of one receiver, as its statistics report it.
struct ReceiverStatus {
  std::string totalBytes;
  std::string speed;  // bytes per second, decimal
};

void to_json(json::Value& j, const ReceiverStatus& s);
void from_json(const json::Value& j, ReceiverStatus& s);

struct ReceiverStatusResponse {
  std::map<std::string, ReceiverStatus> receivers;  // receiver id -> status; omitted when empty
};

void to_json(json::Value& j, const ReceiverStatusResponse& r);
void from_json(const json::Value& j, ReceiverStatusResponse& r);

}  // namespace vexa::core::ott
