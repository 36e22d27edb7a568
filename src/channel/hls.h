#pragma once
// Building the HLS playlists viewers receive: the master playlist of a channel group, and a
// variant's live, timeshift and VOD media playlists. Every URI starts with the request's origin
// and carries the viewer's session id, so the viewer's further requests name its session.
//
// Builders run on request threads, many at once; they hold a variant's reader lock only while
// they read its ring or archive.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "channel/variant.h"
#include "m3u8/m3u8.h"

namespace vexa::channel {

// The timeshift state of one viewer session.
class HlsSession {
 public:
  std::chrono::system_clock::time_point StartTime;  // where playback began in the archive
  std::chrono::nanoseconds Duration{0};             // length of a VOD range; 0: open-ended

  HlsSession() = default;
  HlsSession(std::chrono::system_clock::time_point start, std::chrono::nanoseconds duration)
      : StartTime(start), Duration(duration) {}
  HlsSession(const HlsSession& o) : StartTime(o.StartTime), Duration(o.Duration), sequence_(o.Sequence()) {}
  HlsSession& operator=(const HlsSession& o) {
    StartTime = o.StartTime;
    Duration = o.Duration;
    SetSequence(o.Sequence());
    return *this;
  }

  // Archive number at which the next timeshift playlist starts its window; −1 until found.
  // Atomic: the session updates and the playlist builder may touch it at once.
  void SetSequence(int64_t n) { sequence_.store(n, std::memory_order_relaxed); }
  int64_t Sequence() const { return sequence_.load(std::memory_order_relaxed); }

 private:
  std::atomic<int64_t> sequence_{-1};
};

// The parameters of one playlist request.
class HlsRequest {
 public:
  std::chrono::system_clock::time_point Date;  // when the request arrived
  // Set by the live media playlist to the end of the newest segment.
  std::optional<std::chrono::system_clock::time_point> LastModified;
  std::string Origin;  // "scheme://host" or empty; every URI starts with it

  // One stream entry per valid variant that has segments to offer, in the given order.
  m3u8::Playlist MasterPlaylist(const std::vector<std::shared_ptr<Variant>>& variants, uint32_t session,
                                const HlsSession* timeshift);
  // Live without a timeshift session, VOD for a session with a duration, otherwise timeshift.
  // None when there is nothing to list.
  std::optional<m3u8::Playlist> MediaPlaylist(Variant& variant, HlsSession* timeshift, uint32_t session);
  // The archive's segments from the first starting at or after `start` to the first starting
  // at or after `start + duration`.
  std::optional<m3u8::Playlist> VodMediaPlaylist(Variant& variant,
                                                 std::chrono::system_clock::time_point start,
                                                 std::chrono::nanoseconds duration, uint32_t session);

  // URIs of a variant's media playlist and of one of its segments.
  std::string MediaPlaylistURI(const Variant& variant, uint32_t session) const;
  std::string SegmentURI(const Variant& variant, int64_t sequence, uint32_t session) const;

 private:
  std::optional<m3u8::ExtStreamInf> streamEntry(Variant& variant, uint32_t session,
                                                const HlsSession* timeshift);
  std::optional<m3u8::Playlist> livePlaylist(Variant& variant, uint32_t session);
  std::optional<m3u8::Playlist> timeshiftPlaylist(Variant& variant, HlsSession& timeshift, uint32_t session);
};

}  // namespace vexa::channel
