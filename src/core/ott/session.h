#pragma once
// Viewer sessions. A session stands for one viewer from its master-playlist request on; its
// 32-bit id travels inside every media-playlist URI and segment name the viewer receives, so
// each later request names its session. A viewer that stops fetching segments for longer than
// a live playlist's span (W = segment duration × segment playlist count) is paused; one idle
// for its ExpiredAfter + W is expired and removed by the next purge.
//
// The SessionTable is owned by the OTT manager. Its lock is never held together with another
// manager lock; inside it only the leaf locks of the process-wide settings are taken. Callers
// receive copies of sessions, never references into the table; the timeshift state is shared
// (its sequence is atomic) so that the playlist builder can move it while the session lives on.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include "channel/hls.h"

namespace vexa::core::ott {

using SessionClock = std::chrono::system_clock;
using SessionTime = SessionClock::time_point;

class Session {
 public:
  std::string Ip;                            // the viewer's address at creation
  std::string ChannelId;                     // the channel group of the master request
  SessionTime Created;                       // request time of the master request
  std::chrono::nanoseconds ExpiredAfter{0};  // survival without requests beyond one live span
  SessionTime LastAccess;                    // last segment fetch (initially the creation time)
  bool Paused = false;                       // a gap in segment fetches was noticed

  // ExpiredAfter = the smaller of the archive depth and the pause storage duration.
  void UpdateExpiredAfter(std::chrono::nanoseconds pause_storage);
  // t is after LastAccess + ExpiredAfter + live_span.
  bool Expired(SessionTime t, std::chrono::nanoseconds live_span) const;
  // now is after LastAccess + live_span.
  bool IsPaused(SessionTime now, std::chrono::nanoseconds live_span) const;

  std::chrono::nanoseconds StorageDuration() const { return storageDuration_; }
  // The timeshift state; null for a live viewer.
  const std::shared_ptr<channel::HlsSession>& Hls() const { return hls_; }
  // Sequence number of the last segment fetched; −1 before the first.
  int64_t Sequence() const { return sequence_; }

 private:
  friend class SessionTable;
  std::chrono::nanoseconds storageDuration_{0};
  std::shared_ptr<channel::HlsSession> hls_;
  int64_t sequence_ = -1;
};

// One entry of the session list.
struct SessionInfo {
  std::string ip;
  std::string name;
  std::string start;   // Created in local time, "2006-01-02 15:04:05"
  std::string status;  // "paused" or "active"
};

// Session counts per channel group, as decimal text.
struct SessionStatus {
  std::string connections;
};
struct SessionStatusResponse {
  std::map<std::string, SessionStatus> sessions;
};

struct SessionTableOptions {
  // Wall clock; every "now" of the table comes from it.
  std::function<SessionTime()> clock = {};
  // The live playlist span, read at each use; default: segment duration × playlist count.
  std::function<std::chrono::nanoseconds()> live_span = {};
  // Default: the process-wide pause storage duration.
  std::function<std::chrono::nanoseconds()> pause_storage = {};
  // The memory guard; no session is created while it answers false. Default: always enough.
  std::function<bool()> enough_memory = {};
  // Random source for the lower 16 bits of new ids. Default: the process-wide generator.
  std::function<uint32_t()> random = {};
};

// The live playlist span from the process-wide settings.
std::chrono::nanoseconds LiveSpan();

class SessionTable {
 public:
  explicit SessionTable(SessionTableOptions options = {});
  SessionTable(const SessionTable&) = delete;
  SessionTable& operator=(const SessionTable&) = delete;

  // Opens a session for a master request. channel_id and hls are what the master route knows
  // about the viewer; setting them here keeps a half-made session out of sight. None when the
  // memory guard refuses or no id is free for this second.
  std::optional<std::pair<uint32_t, Session>> NewSession(SessionTime request_time, std::string ip,
                                                         std::chrono::nanoseconds storage_duration,
                                                         std::string channel_id = {},
                                                         std::shared_ptr<channel::HlsSession> hls = {});
  // The session unless it is missing or expired.
  std::optional<Session> GetSession(uint32_t id) const;
  // Records a segment fetch with the segment's sequence number: marks the session paused
  // after a gap longer than the live span, moves a timeshift state past the segment.
  std::optional<Session> UpdateSession(uint32_t id, int64_t sequence);
  // A media-playlist request: a missing or expired session gives none. A paused session is
  // resumed: with an archive (has_archive) its timeshift state is placed at the last fetched
  // segment, created when it has none; the paused flag is cleared.
  std::optional<Session> ResumeSession(uint32_t id, bool has_archive);
  // Removes every session expired at t.
  void PurgeSessions(SessionTime t);
  // Recomputes every session's ExpiredAfter after the pause storage duration changed.
  void UpdatePauseDurationSessions();

  // The session list, in no particular order, and the counts per channel group.
  std::vector<SessionInfo> List() const;
  SessionStatusResponse Status() const;

  size_t Size() const;

 private:
  std::optional<uint32_t> drawId(SessionTime request_time) const;  // caller holds mu_

  SessionTableOptions opt_;
  mutable std::shared_mutex mu_;          // the manager's lockSessions
  std::map<uint32_t, Session> sessions_;  // guarded by mu_
};

}  // namespace vexa::core::ott
