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

void Session::UpdateExpiredAfter(std::chrono::nanoseconds pause_storage) {
  ExpiredAfter = std::min(storageDuration_, pause_storage);
}

bool Session::Expired(SessionTime t, std::chrono::nanoseconds live_span) const {
  return t > LastAccess + ExpiredAfter + live_span;
}

bool Session::IsPaused(SessionTime now, std::chrono::nanoseconds live_span) const {
  return now > LastAccess + live_span;
}

std::chrono::nanoseconds LiveSpan() {
  return channel::segment::GetSegmentDuration() * channel::GetSegmentPlaylistCount();
}

SessionTable::SessionTable(SessionTableOptions options) : opt_(std::move(options)) {
  if (!opt_.clock) opt_.clock = [] { return SessionClock::now(); };
  if (!opt_.live_span) opt_.live_span = LiveSpan;
  if (!opt_.pause_storage) opt_.pause_storage = GetPauseStorageDuration;
  if (!opt_.enough_memory) opt_.enough_memory = [] { return true; };
  if (!opt_.random) opt_.random = base::RandomUint32;
}

std::optional<uint32_t> SessionTable::drawId(SessionTime request_time) const {
  int64_t secs = std::chrono::floor<std::chrono::seconds>(request_time.time_since_epoch()).count();
  uint32_t upper = static_cast<uint32_t>(static_cast<uint64_t>(secs) & 0xFFFF) << 16;
  auto usable = [this](uint32_t id) { return id != 0 && id != 0xFFFFFFFF && !sessions_.contains(id); };
  // Random draws find a free id at once unless this second is nearly full; past a few tries a
  // scan settles it, so that a full second refuses the viewer instead of spinning forever.
  constexpr int kDraws = 32;
  for (int i = 0; i < kDraws; i++) {
    uint32_t id = upper | (opt_.random() & 0xFFFF);
    if (usable(id)) return id;
  }
  uint32_t start = opt_.random() & 0xFFFF;
  for (uint32_t k = 0; k < 0x10000; k++) {
    uint32_t id = upper | ((start + k) & 0xFFFF);
    if (usable(id)) return id;
  }
  return std::nullopt;
}

std::optional<std::pair<uint32_t, Session>> SessionTable::NewSession(
    SessionTime request_time, std::string ip, std::chrono::nanoseconds storage_duration,
    std::string channel_id, std::shared_ptr<channel::HlsSession> hls) {
  // Read outside the lock: the memory guard and the settings take locks of their own.
  if (!opt_.enough_memory()) return std::nullopt;
  auto pause = opt_.pause_storage();
  auto now = opt_.clock();

  std::unique_lock lock(mu_);
  auto id = drawId(request_time);
  if (!id) {
    log::Printf("Error create new session: no free session id");
    return std::nullopt;
  }
  Session s;
  s.Ip = std::move(ip);
  s.ChannelId = std::move(channel_id);
  s.Created = request_time;
  s.LastAccess = now;
  s.storageDuration_ = storage_duration;
  s.hls_ = std::move(hls);
  s.UpdateExpiredAfter(pause);
  auto it = sessions_.emplace(*id, std::move(s)).first;
  return std::make_pair(*id, it->second);
}

std::optional<Session> SessionTable::GetSession(uint32_t id) const {
  auto span = opt_.live_span();
  auto now = opt_.clock();
  std::shared_lock lock(mu_);
  auto it = sessions_.find(id);
  if (it == sessions_.end() || it->second.Expired(now, span)) return std::nullopt;
  return it->second;
}

std::optional<Session> SessionTable::UpdateSession(uint32_t id, int64_t sequence) {
  auto span = opt_.live_span();
  auto now = opt_.clock();
  std::unique_lock lock(mu_);
  auto it = sessions_.find(id);
  if (it == sessions_.end()) return std::nullopt;
  Session& s = it->second;
  if (s.IsPaused(now, span)) {
    log::Printf("Session is paused. Duration: {}", base::DurationString(span));
    s.Paused = true;
  }
  s.LastAccess = now;
  s.sequence_ = sequence;
  // The next timeshift playlist continues after the segment just fetched.
  if (s.hls_) s.hls_->SetSequence(sequence + 1);
  return s;
}

std::optional<Session> SessionTable::ResumeSession(uint32_t id, bool has_archive) {
  auto span = opt_.live_span();
  auto now = opt_.clock();
  std::unique_lock lock(mu_);
  auto it = sessions_.find(id);
  if (it == sessions_.end() || it->second.Expired(now, span)) return std::nullopt;
  Session& s = it->second;
  if (s.Paused) {
    log::Stdout(fmt::format("Session resumed: {}", id));
    if (has_archive) {
      if (!s.hls_) s.hls_ = std::make_shared<channel::HlsSession>();
      s.hls_->SetSequence(s.sequence_);
    }
    s.Paused = false;
  }
  return s;
}

void SessionTable::PurgeSessions(SessionTime t) {
  auto span = opt_.live_span();
  std::unique_lock lock(mu_);
  std::erase_if(sessions_, [&](const auto& kv) { return kv.second.Expired(t, span); });
}

void SessionTable::UpdatePauseDurationSessions() {
  auto pause = opt_.pause_storage();
  std::unique_lock lock(mu_);
  for (auto& [id, s] : sessions_) s.UpdateExpiredAfter(pause);
}

namespace {

std::string localDateTime(SessionTime t) {
  std::time_t tt = SessionClock::to_time_t(t);
  std::tm tm{};
  localtime_r(&tt, &tm);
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
    out.push_back(SessionInfo{s.Ip, s.ChannelId, localDateTime(s.Created),
                              s.IsPaused(now, span) ? "paused" : "active"});
  }
  return out;
}

SessionStatusResponse SessionTable::Status() const {
  std::map<std::string, int64_t> counts;
  {
    std::shared_lock lock(mu_);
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

}  // namespace vexa::core::ott
