#pragma once
// Viewer sessions. A session stands for one viewer from its master-playlist request on; its
// 32-bit id travels inside every media-playlist URI and segment name the viewer receives, so
// each later request names its session. A viewer that stops fetching segments for longer than
// a live playlist's span (W = segment duration × segment playlist count) is paused; one idle
// for its ExpiredAfter + W is expired and removed by the next purge.
//
// Every master request may open a session, so the table is bounded: each client address holds
// at most a few hundred, the whole table some tens of thousands; past either limit new viewers
// are refused (the master route answers 429) until sessions expire. A session belongs to the
// channel group whose master opened it; requests of another group that name it are treated as
// naming no session at all.
//
// The SessionTable is owned by the OTT manager. Its lock is never held together with another
// manager lock; inside it only the leaf locks of the process-wide settings are taken, and no
// operation holds it for more than a bounded amount of work (the purge works in small batches),
// so segment requests never wait behind a long pass over the table. Callers receive copies of
// sessions, never references into the table; the timeshift state is shared (its sequence is
// atomic) so that the playlist builder can move it while the session lives on.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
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

// Most sessions one client address may hold, and the whole table (a session costs a few
// hundred bytes; the table's bound keeps a flood of master requests to a few megabytes).
inline constexpr size_t kMaxSessionsPerAddress = 256;
inline constexpr size_t kMaxSessions = 50'000;

// Why NewSession opened no session.
enum class SessionRefusal {
  kNone,
  kMemory,       // the memory guard refused
  kAddressFull,  // the client address holds its most sessions
  kTableFull,    // the table holds its most sessions
  kNoFreeId,     // the random draws for this second met only taken ids
};

// The session table's figures, as one snapshot.
struct SessionStats {
  size_t open = 0;        // sessions in the table (an expired one stays until it is purged)
  size_t addresses = 0;   // client addresses holding at least one of them
  uint64_t admitted = 0;  // sessions opened since start
  // Master requests refused since start, by reason.
  uint64_t refused_memory = 0;   // the memory guard refused
  uint64_t refused_address = 0;  // the client address held its most sessions
  uint64_t refused_table = 0;    // the table held its most sessions
  uint64_t refused_no_id = 0;    // no free id for the request's second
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
  // Random source for the lower 16 bits of new ids. Default: the cryptographic source, so that
  // nobody can work out the ids of other viewers from their own.
  std::function<uint32_t()> random = {};
  // The limits on live sessions per client address and in total.
  size_t max_per_address = kMaxSessionsPerAddress;
  size_t max_sessions = kMaxSessions;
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
  // memory guard refuses, a limit is reached or no id is free for this second; `refusal` then
  // tells which.
  std::optional<std::pair<uint32_t, Session>> NewSession(SessionTime request_time, std::string ip,
                                                         std::chrono::nanoseconds storage_duration,
                                                         std::string channel_id = {},
                                                         std::shared_ptr<channel::HlsSession> hls = {},
                                                         SessionRefusal* refusal = nullptr);
  // Removes a session at once (a viewer the authorizer turned away).
  void RemoveSession(uint32_t id);
  // The session unless it is missing or expired.
  std::optional<Session> GetSession(uint32_t id) const;
  // Records a segment fetch with the segment's sequence number: marks the session paused
  // after a gap longer than the live span, moves a timeshift state past the segment.
  std::optional<Session> UpdateSession(uint32_t id, int64_t sequence);
  // A segment request of channel group `group` naming session `id`: false when that session is
  // missing, expired or of another group (the segment is then refused); otherwise the fetch is
  // recorded as UpdateSession does.
  bool FetchSegment(uint32_t id, std::string_view group, int64_t sequence);
  // A media-playlist request of channel group `group`: a missing or expired session, or one of
  // another group, gives none. A paused session is resumed: with an archive (has_archive) its
  // timeshift state is placed at the last fetched segment, created when it has none; the paused
  // flag is cleared.
  std::optional<Session> ResumeSession(uint32_t id, bool has_archive, std::string_view group);
  // Removes every session expired at t, a small batch at a time.
  void PurgeSessions(SessionTime t);
  // Recomputes every session's ExpiredAfter after the pause storage duration changed.
  void UpdatePauseDurationSessions();

  // The session list, in no particular order, and the counts per channel group.
  std::vector<SessionInfo> List() const;
  SessionStatusResponse Status() const;

  size_t Size() const;
  SessionStats stats() const;

 private:
  // Random draws for the lower half of a new id before the viewer is refused.
  static constexpr int kIdDraws = 16;
  // Sessions visited per hold of the lock while purging.
  static constexpr size_t kPurgeBatch = 256;

  // The caller holds mu_ exclusively.
  void eraseLocked(std::map<uint32_t, Session>::iterator it);
  void recordFetchLocked(Session& s, SessionTime now, std::chrono::nanoseconds span, int64_t sequence);
  bool reclaimAddressLocked(const std::string& ip, SessionTime now, std::chrono::nanoseconds span);
  void logRefusal(SessionRefusal why, const std::string& ip);

  SessionTableOptions opt_;
  mutable std::shared_mutex mu_;          // the manager's lockSessions
  std::map<uint32_t, Session> sessions_;  // guarded by mu_
  // The ids of each client address's sessions.
  std::unordered_map<std::string, std::unordered_set<uint32_t>> byAddress_;  // guarded by mu_
  // When the table was last purged because it was full: at most one such purge every few
  // seconds, so a flood cannot keep the table busy with purges.
  std::optional<SessionTime> lastFullPurge_;  // guarded by mu_

  // Refusals are logged at most once per interval and kind, with the count since the last line.
  std::mutex logMu_;
  std::chrono::steady_clock::time_point lastRefusalLog_[5]{};  // guarded by logMu_
  uint64_t refusedSinceLog_[5]{};                              // guarded by logMu_

  // Since start, relaxed: opened sessions and refusals by SessionRefusal.
  std::atomic<uint64_t> admitted_{0};
  std::atomic<uint64_t> refused_[5]{};
};

}  // namespace vexa::core::ott
