/*
 * Turns a variant's in-memory ring or its storage archive into m3u8 playlists. MediaPlaylist picks
 * the live, VOD or timeshift builder from the session. MasterPlaylist adds one stream entry per
 * usable variant, taking the highest bitrate among the segments that viewer would see. Each
 * builder holds the variant's shared lock while reading segments_, sequence_, info_ or storage_.
 * livePlaylist also records LastModified, and timeshiftPlaylist stores the archive position it
 * finds into the session.
 */
#include "channel/hls.h"

#include <fmt/format.h>

#include <algorithm>
#include <mutex>
#include <shared_mutex>

namespace vexa::channel {

using std::chrono::nanoseconds;

std::string HlsRequest::MediaPlaylistURI(const Variant& variant, uint32_t session) const {
  // The session prints as 8 zero-padded lowercase hex digits: 0x1f gives "0000001f.m3u8".
  return fmt::format("{}/{}/{:08x}.m3u8", Origin, variant.Path(), session);
}

std::string HlsRequest::SegmentURI(const Variant& variant, int64_t sequence, uint32_t session) const {
  std::string uri;
  // The 40 extra bytes leave room for the separators, the segment name and the suffix.
  uri.reserve(Origin.size() + variant.Path().size() + 40);
  uri += Origin;
  uri += '/';
  uri += variant.Path();
  uri += '/';
  uri += variant.MakeName(sequence, session);
  uri += ".ts";
  return uri;
}

std::optional<m3u8::ExtStreamInf> HlsRequest::streamEntry(Variant& variant, uint32_t session,
                                                          const HlsSession* timeshift) {
  int64_t bandwidth = 0;
  bool any = false;
  m3u8::ExtStreamInf entry;
  {
    std::shared_lock lock(variant.lock_);
    bool from_archive = false;
    if (timeshift != nullptr) {
      // FindSequence gives the archive number of the first segment starting at or after StartTime,
      // or -1. The bandwidth then covers up to the playlist count of segments from there.
      int64_t first = variant.storage_->FindSequence(timeshift->StartTime);
      if (first != -1) {
        from_archive = true;
        for (const storage::SegmentInfo& s :
             variant.storage_->GetSegments(first, GetSegmentPlaylistCount())) {
          bandwidth = std::max(bandwidth, s.Bitrate);
          any = true;
        }
      }
    }
    // Without an archive hit, the live ring decides, also for a session whose start lies past the
    // archive's end.
    if (!from_archive) {
      for (const auto& s : variant.segments_) {
        bandwidth = std::max(bandwidth, s->Bitrate);
        any = true;
      }
    }
    // info_ is copied under the lock; the copy gets its bandwidth and address after the lock is
    // released.
    entry = variant.info_;
  }
  // A source with no segments yields no entry, so a variant that never produced is left out.
  if (!any) return std::nullopt;
  entry.Bandwidth = bandwidth;
  entry.Address = MediaPlaylistURI(variant, session);
  return entry;
}

m3u8::Playlist HlsRequest::MasterPlaylist(const std::vector<std::shared_ptr<Variant>>& variants,
                                          uint32_t session, const HlsSession* timeshift) {
  m3u8::Playlist p;
  for (const auto& v : variants) {
    // Null and invalid variants are skipped; the rest keep the given order.
    if (!v || !v->IsValid()) continue;
    if (std::optional<m3u8::ExtStreamInf> entry = streamEntry(*v, session, timeshift))
      p.Append(std::move(*entry));
  }
  return p;
}

std::optional<m3u8::Playlist> HlsRequest::MediaPlaylist(Variant& variant, HlsSession* timeshift,
                                                        uint32_t session) {
  if (timeshift == nullptr) return livePlaylist(variant, session);
  // A negative duration, like zero, goes to the timeshift builder.
  if (timeshift->Duration > nanoseconds(0))
    return VodMediaPlaylist(variant, timeshift->StartTime, timeshift->Duration, session);
  return timeshiftPlaylist(variant, *timeshift, session);
}

std::optional<m3u8::Playlist> HlsRequest::livePlaylist(Variant& variant, uint32_t session) {
  std::shared_lock lock(variant.lock_);
  if (variant.segments_.empty()) return std::nullopt;
  // Version 3, with the ring's first number as the media sequence, for example 114 when the ring
  // holds 114..121.
  m3u8::Playlist p = m3u8::NewMediaPlaylist(3, variant.sequence_);
  for (const auto& s : variant.segments_) {
    p.Append(m3u8::ExtInf{s->Duration, s->Sequence, SegmentURI(variant, s->Sequence, session), {}, nullptr});
  }
  const auto& newest = variant.segments_.back();
  // LastModified is set only when a playlist is produced, to the newest segment's start plus its
  // duration.
  LastModified =
      newest->StartTime + std::chrono::duration_cast<std::chrono::system_clock::duration>(newest->Duration);
  return p;
}

std::optional<m3u8::Playlist> HlsRequest::timeshiftPlaylist(Variant& variant, HlsSession& timeshift,
                                                            uint32_t session) {
  std::shared_lock lock(variant.lock_);
  // The first request turns StartTime into an archive number and stores it in the session. Later
  // requests reuse that number and follow SetSequence. When nothing starts at or after StartTime,
  // the session stays at -1.
  if (timeshift.Sequence() == -1) {
    int64_t found = variant.storage_->FindSequence(timeshift.StartTime);
    if (found == -1) return std::nullopt;
    timeshift.SetSequence(found);
  }
  const int64_t position = timeshift.Sequence();
  std::vector<storage::SegmentInfo> segments =
      variant.storage_->GetSegments(std::max<int64_t>(position - 2, 0), GetSegmentPlaylistCount());
  // An empty result gives no playlist, for example a window that begins below a trimmed archive's
  // oldest number.
  if (segments.empty()) return std::nullopt;
  m3u8::Playlist p = m3u8::NewMediaPlaylist(3, position);
  for (const storage::SegmentInfo& s : segments) {
    p.Append(m3u8::ExtInf{s.Duration, s.Sequence, SegmentURI(variant, s.Sequence, session), {}, nullptr});
  }
  return p;
}

std::optional<m3u8::Playlist> HlsRequest::VodMediaPlaylist(Variant& variant,
                                                           std::chrono::system_clock::time_point start,
                                                           nanoseconds duration, uint32_t session) {
  // A negative duration gives nothing; zero lists only the segment found at start.
  if (duration < nanoseconds(0)) return std::nullopt;
  std::shared_lock lock(variant.lock_);
  const int64_t a = variant.storage_->FindSequence(start);
  if (a == -1) return std::nullopt;
  // b is the first segment starting at or after the end, and b - a + 1 includes it. With 3-second
  // segments, start +30 s and 12 s give a = 10 and b = 14.
  const int64_t b = variant.storage_->FindSequence(
      start + std::chrono::duration_cast<std::chrono::system_clock::duration>(duration));
  if (b == -1) return std::nullopt;
  std::vector<storage::SegmentInfo> segments = variant.storage_->GetSegments(a, b - a + 1);
  // Numbering starts at 0 with version 4, then the type tag and the closing end tag are added.
  m3u8::Playlist p = m3u8::NewMediaPlaylist(4, 0);
  p.Append(m3u8::ExtPlaylistType{"VOD"});
  for (const storage::SegmentInfo& s : segments) {
    p.Append(m3u8::ExtInf{s.Duration, s.Sequence, SegmentURI(variant, s.Sequence, session), {}, nullptr});
  }
  p.Append(m3u8::ExtEndList{});
  return p;
}

}  // namespace vexa::channel
