/*
 * Keeps the table of viewer sessions: `sessions_` maps each id to its Session, and `byAddress_`
 * indexes the same ids by client address. `eraseLocked` updates both maps together, and every
 * insert or erase goes through `NewSession` or `eraseLocked` to keep them in step. `NewSession`
 * runs in order: the memory guard, then the table and address limits (with purges to make room),
 * then an id draw. Fetch and resume calls update `LastAccess`, `Paused` and the sequence under the
 * exclusive lock. Refusals go to relaxed atomic counters and a rate-limited log guarded by its own
 * mutex.
 */
#include "core/ott/session.h"

#include <fmt/format.h>

#include <algorithm>
#include <ctime>
#include <mutex>

#include "base/duration.h"
#include "base/log.h"
#include "base/random.h"
#include "channel/segment/duration.h"
#include "channel/variant.h"
#include "core/ott/pause_duration.h"

namespace vexa::core::ott {

// Example: archive depth 2 h and pause storage 30 min give 30 min. An archive depth of zero makes
// ExpiredAfter zero, so the session lasts only one live span past its last access.
void Session::UpdateExpiredAfter(std::chrono::nanoseconds pause_storage) {
  ExpiredAfter = std::min(storageDuration_, pause_storage);
}

bool Session::Expired(SessionTime t, std::chrono::nanoseconds live_span) const {
  // Strict comparison: with LastAccess 12:00:00, ExpiredAfter 30 s and span 60 s, the session is
  // still valid at 12:01:30 and expired just after.
  return t > LastAccess + ExpiredAfter + live_span;
}

bool Session::IsPaused(SessionTime now, std::chrono::nanoseconds live_span) const {
  // Ignores ExpiredAfter, so a session can be both paused and expired.
  return now > LastAccess + live_span;
}

std::chrono::nanoseconds LiveSpan() {
  // Example: 6 s segments × 5 per playlist = 30 s.
  return channel::segment::GetSegmentDuration() * channel::GetSegmentPlaylistCount();
}

SessionTable::SessionTable(SessionTableOptions options) : opt_(std::move(options)) {
  // Each unset hook is filled here, so later code calls the hooks without checking them for
  // emptiness.
  if (!opt_.clock) opt_.clock = [] { return SessionClock::now(); };
  if (!opt_.live_span) opt_.live_span = LiveSpan;
  if (!opt_.pause_storage) opt_.pause_storage = GetPauseStorageDuration;
  if (!opt_.enough_memory) opt_.enough_memory = [] { return true; };
  if (!opt_.random) opt_.random = base::CryptoRandomUint32;
}

void SessionTable::eraseLocked(std::map<uint32_t, Session>::iterator it) {
  // A session whose address has no entry is still erased from `sessions_`. An address set that
  // becomes empty is dropped, so `byAddress_.size()` counts only addresses that hold sessions.
  auto addr = byAddress_.find(it->second.Ip);
  if (addr != byAddress_.end()) {
    addr->second.erase(it->first);
    if (addr->second.empty()) byAddress_.erase(addr);
  }
  sessions_.erase(it);
}

bool SessionTable::reclaimAddressLocked(const std::string& ip, SessionTime now,
                                        std::chrono::nanoseconds span) {
  auto addr = byAddress_.find(ip);
  if (addr == byAddress_.end()) return true;
  // Expired sessions wait for the purge; the ones of this address go now, so that an address
  // at its limit is judged by its live sessions. The list is no longer than the limit.
  std::vector<uint32_t> expired;
  // Ids are collected first because `eraseLocked` modifies this very set while it would be
  // iterated.
  for (uint32_t id : addr->second) {
    auto it = sessions_.find(id);
    if (it != sessions_.end() && it->second.Expired(now, span)) expired.push_back(id);
  }
  for (uint32_t id : expired) eraseLocked(sessions_.find(id));
  // Looked up again: the erasures may have removed the address entry and invalidated `addr`.
  addr = byAddress_.find(ip);
  return addr == byAddress_.end() || addr->second.size() < opt_.max_per_address;
}

void SessionTable::logRefusal(SessionRefusal why, const std::string& ip) {
  // Indexes the five-element counter arrays, one slot per enumerator.
  const auto kind = static_cast<size_t>(why);
  const auto now = std::chrono::steady_clock::now();
  uint64_t more = 0;
  {
    std::lock_guard lock(logMu_);
    // One line per kind every 10 s at most: a flood must not flood the log too.
    if (lastRefusalLog_[kind] != std::chrono::steady_clock::time_point{} &&
        now - lastRefusalLog_[kind] < std::chrono::seconds(10)) {
      ++refusedSinceLog_[kind];
      return;
    }
    lastRefusalLog_[kind] = now;
    more = refusedSinceLog_[kind];
    refusedSinceLog_[kind] = 0;
  }
  // Built outside `logMu_`. Example: three suppressed refusals append " (3 more refused since the
  // last report)".
  std::string since = more > 0 ? fmt::format(" ({} more refused since the last report)", more) : "";
  switch (why) {
    case SessionRefusal::kAddressFull:
      log::Printf(
          "Error create new session: {} holds {} sessions, the most one address may hold; "
          "new viewers from it are refused until some expire{}",
          ip, opt_.max_per_address, since);
      break;
    case SessionRefusal::kTableFull:
      log::Printf(
          "Error create new session: {} sessions open, the most the service holds; "
          "new viewers are refused until some expire{}",
          opt_.max_sessions, since);
      break;
    case SessionRefusal::kNoFreeId:
      log::Printf("Error create new session: no free session id{}", since);
      break;
    // `kMemory` and `kNone` print nothing here.
    default: break;
  }
}

std::optional<std::pair<uint32_t, Session>> SessionTable::NewSession(
    SessionTime request_time, std::string ip, std::chrono::nanoseconds storage_duration,
    std::string channel_id, std::shared_ptr<channel::HlsSession> hls, SessionRefusal* refusal) {
  SessionRefusal ignored;
  // When the caller passes no pointer, writes to `why` land in a local.
  SessionRefusal& why = refusal ? *refusal : ignored;
  why = SessionRefusal::kNone;
  // Read outside the lock: the memory guard and the settings take locks of their own.
  if (!opt_.enough_memory()) {
    why = SessionRefusal::kMemory;
    refused_[static_cast<size_t>(why)].fetch_add(1, std::memory_order_relaxed);
    return std::nullopt;
  }
  auto pause = opt_.pause_storage();
  auto span = opt_.live_span();
  auto now = opt_.clock();
  // Example: 70000 s since the epoch, masked to 16 bits, gives 4464 (0x1170), so upper =
  // 0x11700000.
  int64_t secs = std::chrono::floor<std::chrono::seconds>(request_time.time_since_epoch()).count();
  const uint32_t upper = static_cast<uint32_t>(static_cast<uint64_t>(secs) & 0xFFFF) << 16;

  std::unique_lock lock(mu_);
  if (sessions_.size() >= opt_.max_sessions) {
    // At most one full-table purge every 5 s. A clock that stepped back also allows one. The lock
    // is released because `PurgeSessions` takes `mu_` itself. Other threads may change the table
    // meanwhile, so the size is checked again below.
    if (!lastFullPurge_ || now - *lastFullPurge_ >= std::chrono::seconds(5) || now < *lastFullPurge_) {
      lastFullPurge_ = now;
      lock.unlock();
      PurgeSessions(now);
      lock.lock();
    }
  }
  if (sessions_.size() >= opt_.max_sessions) {
    why = SessionRefusal::kTableFull;
  } else if (auto addr = byAddress_.find(ip); addr != byAddress_.end() &&
                                              addr->second.size() >= opt_.max_per_address &&
                                              !reclaimAddressLocked(ip, now, span)) {
    // `reclaimAddressLocked` runs only for an address already at its limit, so ordinary requests
    // skip the scan.
    why = SessionRefusal::kAddressFull;
  }
  std::optional<uint32_t> id;
  if (why == SessionRefusal::kNone) {
    // The upper half of an id is the request's second, the lower half random. A second whose
    // ids are nearly all taken refuses the viewer after a few draws instead of searching: the
    // lock is never held for more than a handful of lookups.
    for (int i = 0; i < kIdDraws && !id; i++) {
      uint32_t c = upper | (opt_.random() & 0xFFFF);
      // Example: upper 0x11700000 with random 0x1234 gives id 0x11701234. Zero and all-ones are
      // never handed out.
      if (c != 0 && c != 0xFFFFFFFF && !sessions_.contains(c)) id = c;
    }
    if (!id) why = SessionRefusal::kNoFreeId;
  }
  if (!id) {
    // Counting and logging happen after `mu_` is released; `logRefusal` takes only `logMu_`.
    lock.unlock();
    refused_[static_cast<size_t>(why)].fetch_add(1, std::memory_order_relaxed);
    logRefusal(why, ip);
    return std::nullopt;
  }
  Session s;
  s.Ip = std::move(ip);
  s.ChannelId = std::move(channel_id);
  s.Created = request_time;
  // `Created` keeps the request time, while `LastAccess` starts at the table's clock.
  s.LastAccess = now;
  s.storageDuration_ = storage_duration;
  s.hls_ = std::move(hls);
  s.UpdateExpiredAfter(pause);
  auto it = sessions_.emplace(*id, std::move(s)).first;
  // The id was checked absent under this same lock, so `emplace` always inserts.
  byAddress_[it->second.Ip].insert(*id);
  admitted_.fetch_add(1, std::memory_order_relaxed);
  // Returns a copy; the timeshift state inside it is the same shared object the table holds.
  return std::make_pair(*id, it->second);
}

void SessionTable::RemoveSession(uint32_t id) {
  std::unique_lock lock(mu_);
  auto it = sessions_.find(id);
  // An unknown id is ignored.
  if (it != sessions_.end()) eraseLocked(it);
}

std::optional<Session> SessionTable::GetSession(uint32_t id) const {
  // The hooks are read before the lock, as in `NewSession`.
  auto span = opt_.live_span();
  auto now = opt_.clock();
  std::shared_lock lock(mu_);
  auto it = sessions_.find(id);
  // Expired sessions still in the table, waiting for a purge, are reported as absent.
  if (it == sessions_.end() || it->second.Expired(now, span)) return std::nullopt;
  return it->second;
}

void SessionTable::recordFetchLocked(Session& s, SessionTime now, std::chrono::nanoseconds span,
                                     int64_t sequence) {
  // Must run before `LastAccess` is overwritten, since the gap is measured from the previous
  // fetch. `Paused` is only set here; `ResumeSession` clears it.
  if (s.IsPaused(now, span)) {
    log::Printf("Session is paused. Duration: {}", base::DurationString(span));
    s.Paused = true;
  }
  s.LastAccess = now;
  s.sequence_ = sequence;
  // The next timeshift playlist continues after the segment just fetched.
  if (s.hls_) s.hls_->SetSequence(sequence + 1);
}

std::optional<Session> SessionTable::UpdateSession(uint32_t id, int64_t sequence) {
  auto span = opt_.live_span();
  auto now = opt_.clock();
  std::unique_lock lock(mu_);
  auto it = sessions_.find(id);
  // Unlike `FetchSegment`, this checks neither group nor expiry, so an expired but unpurged
  // session gets a fresh `LastAccess`.
  if (it == sessions_.end()) return std::nullopt;
  Session& s = it->second;
  recordFetchLocked(s, now, span, sequence);
  return s;
}

bool SessionTable::FetchSegment(uint32_t id, std::string_view group, int64_t sequence) {
  auto span = opt_.live_span();
  auto now = opt_.clock();
  std::unique_lock lock(mu_);
  auto it = sessions_.find(id);
  if (it == sessions_.end() || it->second.ChannelId != group || it->second.Expired(now, span)) return false;
  Session& s = it->second;
  recordFetchLocked(s, now, span, sequence);
  return true;
}

std::optional<Session> SessionTable::ResumeSession(uint32_t id, bool has_archive, std::string_view group) {
  auto span = opt_.live_span();
  auto now = opt_.clock();
  std::unique_lock lock(mu_);
  auto it = sessions_.find(id);
  if (it == sessions_.end() || it->second.ChannelId != group || it->second.Expired(now, span))
    return std::nullopt;
  Session& s = it->second;
  if (s.Paused) {
    log::Stdout(fmt::format("Session resumed: {}", id));
    if (has_archive) {
      // `sequence_` here is the last fetched segment, whereas a fetch left the state one past it.
      if (!s.hls_) s.hls_ = std::make_shared<channel::HlsSession>();
      s.hls_->SetSequence(s.sequence_);
    }
    s.Paused = false;
  }
  return s;
}

void SessionTable::PurgeSessions(SessionTime t) {
  auto span = opt_.live_span();
  // A bounded stretch of the table per hold of the lock, resuming after the last id visited:
  // segment requests (which update their session under the same lock) get in between batches.
  std::optional<uint32_t> resume;
  for (;;) {
    std::unique_lock lock(mu_);
    // `upper_bound` works on the key, so it stays correct even when the last visited session was
    // erased.
    auto it = resume ? sessions_.upper_bound(*resume) : sessions_.begin();
    for (size_t visited = 0; it != sessions_.end() && visited < kPurgeBatch; ++visited) {
      // Recorded before a possible erase, so the next batch resumes after this id.
      resume = it->first;
      if (it->second.Expired(t, span)) {
        auto next = std::next(it);
        eraseLocked(it);
        it = next;
      } else {
        ++it;
      }
    }
    // Otherwise the lock is dropped and retaken. Sessions added behind `resume` meanwhile are not
    // visited in this pass.
    if (it == sessions_.end()) return;
  }
}

void SessionTable::UpdatePauseDurationSessions() {
  auto pause = opt_.pause_storage();
  std::unique_lock lock(mu_);
  // Only ExpiredAfter changes; expiry is judged with the new value at the next check.
  for (auto& [id, s] : sessions_) s.UpdateExpiredAfter(pause);
}

namespace {

std::string localDateTime(SessionTime t) {
  std::time_t tt = SessionClock::to_time_t(t);
  std::tm tm{};
  // `localtime_r` writes into the caller's struct instead of shared static storage.
  localtime_r(&tt, &tm);
  // `tm_year` counts from 1900 and `tm_mon` from zero.
  return fmt::format("{:04d}-{:02d}-{:02d} {:02d}:{:02d}:{:02d}", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

}  // namespace

std::vector<SessionInfo> SessionTable::List() const {
  auto span = opt_.live_span();
  auto now = opt_.clock();
  std::shared_lock lock(mu_);
  std::vector<SessionInfo> out;
  out.reserve(sessions_.size());
  for (const auto& [id, s] : sessions_) {
    // The status is derived from `LastAccess` at call time, not from `Paused`. Expired sessions
    // awaiting a purge are listed too.
    out.push_back(SessionInfo{s.Ip, s.ChannelId, localDateTime(s.Created),
                              s.IsPaused(now, span) ? "paused" : "active"});
  }
  return out;
}

SessionStatusResponse SessionTable::Status() const {
  std::map<std::string, int64_t> counts;
  {
    std::shared_lock lock(mu_);
    // Only counting happens under the shared lock; the text is formatted after it is released.
    // Groups come out in sorted order.
    for (const auto& [id, s] : sessions_) counts[s.ChannelId]++;
  }
  SessionStatusResponse r;
  for (const auto& [group, n] : counts) r.sessions[group].connections = std::to_string(n);
  return r;
}

size_t SessionTable::Size() const {
  std::shared_lock lock(mu_);
  return sessions_.size();
}

SessionStats SessionTable::stats() const {
  SessionStats out;
  {
    std::shared_lock lock(mu_);
    out.open = sessions_.size();
    out.addresses = byAddress_.size();
  }
  // The counters are read after the lock is released, so they may be a little ahead of `open` and
  // `addresses`.
  constexpr auto r = std::memory_order_relaxed;
  out.admitted = admitted_.load(r);
  out.refused_memory = refused_[static_cast<size_t>(SessionRefusal::kMemory)].load(r);
  out.refused_address = refused_[static_cast<size_t>(SessionRefusal::kAddressFull)].load(r);
  out.refused_table = refused_[static_cast<size_t>(SessionRefusal::kTableFull)].load(r);
  out.refused_no_id = refused_[static_cast<size_t>(SessionRefusal::kNoFreeId)].load(r);
  return out;
}

}  // namespace vexa::core::ott
