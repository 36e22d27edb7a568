#pragma once
// What the RTSP client's media transports share: the packet consumer they feed and the
// interface the client drives them through.
//
// Threads: a transport's reading tasks call the MediaHandler, in UDP mode several at once (one
// per socket), so a handler must accept concurrent calls. Packet bytes are valid only during the
// call. Setup, Play and Close are called by the client's task.

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "error/error.h"

namespace vexa::rtsp {

class MediaHandler {
 public:
  virtual ~MediaHandler() = default;
  // The media id is the item's position in the session description, counted from 0.
  virtual void OnRTCP(int mediaId, std::span<const uint8_t> packet) = 0;
  virtual void OnRTP(int mediaId, std::span<const uint8_t> packet) = 0;
  // After the PLAY answer, before the first packet: that answer's RTP-Info by media id (absent
  // fields stay empty; tracks the answer does not name are left out).
  struct RtpInfo {
    int mediaId = 0;
    std::optional<uint16_t> seq;
    std::optional<uint32_t> rtptime;
  };
  virtual void OnPlay(const std::vector<RtpInfo>& info) { (void)info; }
};

class Transport {
 public:
  // Called exactly once when the transport's tasks have ended: with the first failure, or
  // without an error when they ended because the transport or the connection was closed.
  using EndFn = std::function<void(std::optional<Error>)>;

  virtual ~Transport() = default;
  // Prepares the media and returns the value of the SETUP request's Transport header.
  virtual Result<std::string> Setup(int mediaId) = 0;
  // Starts the reading tasks.
  virtual void Play(MediaHandler& handler, EndFn onEnd) = 0;
  // Stops the reading tasks and waits for them, unless called on one of them (a handler that
  // closes the client): then a later Close from another task waits. Safe twice, and from
  // several tasks at once.
  virtual void Close() = 0;
};

}  // namespace vexa::rtsp
