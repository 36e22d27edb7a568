/*
 * Turns a parsed m3u8 playlist into the HLS client's decisions without doing any I/O. ResolveURL
 * and WithoutQuery produce the addresses that segments are fetched by and compared by. PickVariant
 * and PollInterval read a master or media playlist's tags. Examine splits a media playlist's
 * segments into those already seen and at most kMaxNewSegments new ones after a given number.
 * ContinueAfter checks a RunState recorded on an earlier attempt against a fresh playlist to
 * decide whether its numbering still holds.
 */
#include "receiver/http/hls/playlist.h"

#include <fmt/format.h>

#include <algorithm>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <variant>

namespace vexa::receiver::http::hls {

// Errors from parsing either side or from resolving come back as kInvalid, with the offending text
// in the message.
Result<std::string> ResolveURL(std::string_view base, std::string_view ref) {
  auto b = boost::urls::parse_uri(base);
  if (!b) return Error(fmt::format("parse \"{}\": {}", base, b.error().message()), ErrorKind::kInvalid);
  auto r = boost::urls::parse_uri_reference(ref);
  if (!r) return Error(fmt::format("parse \"{}\": {}", ref, r.error().message()), ErrorKind::kInvalid);
  boost::urls::url out;
  if (auto rv = boost::urls::resolve(*b, *r, out); !rv) {
    return Error(fmt::format("resolve \"{}\" against \"{}\": {}", ref, base, rv.error().message()),
                 ErrorKind::kInvalid);
  }
  // The resolved address keeps scheme through query, so the same segment gives the same string
  // whatever fragment its reference carried.
  out.remove_fragment();
  return std::string(out.buffer());
}

std::string_view WithoutQuery(std::string_view url) {
  // With neither '?' nor '#', find_first_of gives npos and the whole address is kept; "a/s.ts?t=1"
  // gives "a/s.ts".
  return url.substr(0, url.find_first_of("?#"));
}

const m3u8::ExtStreamInf* PickVariant(const m3u8::Playlist& playlist) {
  const m3u8::ExtStreamInf* best = nullptr;
  for (const auto& item : playlist.Items) {
    if (const auto* v = std::get_if<m3u8::ExtStreamInf>(&item)) {
      // The strict comparison leaves the earliest of equal bandwidths in place.
      if (best == nullptr || v->Bandwidth > best->Bandwidth) best = v;
    }
  }
  return best;
}

std::chrono::nanoseconds AtLeastOneSecond(std::chrono::nanoseconds d) {
  return d.count() <= 0 ? std::chrono::seconds(1) : d;
}

std::chrono::nanoseconds PollInterval(const m3u8::Playlist& playlist) {
  std::chrono::nanoseconds d = std::chrono::seconds(1);
  for (const auto& item : playlist.Items) {
    // When several target-duration tags appear, the last one wins.
    if (const auto* t = std::get_if<m3u8::ExtTargetDuration>(&item)) d = AtLeastOneSecond(t->Duration);
  }
  return d;
}

// mediaSequence ends as the first segment's number when there are segments, otherwise as the
// media-sequence tag's.
Examination Examine(const m3u8::Playlist& playlist, int64_t last) {
  Examination ex;
  ex.last = last;
  bool anySegment = false;
  for (const auto& item : playlist.Items) {
    if (const auto* inf = std::get_if<m3u8::ExtInf>(&item)) {
      if (!anySegment) ex.mediaSequence = inf->Sequence;
      anySegment = true;
      ex.newest = std::max(ex.newest, inf->Sequence);
      if (inf->Sequence > last) {
        ex.fresh.push_back(inf);
        // Dropping the front keeps a sliding window of the highest new numbers: with last 10 and
        // segments 11 to 16, fresh holds 14, 15 and 16.
        if (ex.fresh.size() > kMaxNewSegments) ex.fresh.erase(ex.fresh.begin());
      }
    } else if (const auto* ms = std::get_if<m3u8::ExtMediaSequence>(&item)) {
      if (!anySegment) ex.mediaSequence = ms->Sequence;
    } else if (std::holds_alternative<m3u8::ExtEndList>(item)) {
      ex.endList = true;
    }
  }
  // Only the kept items raise last, so 11 to 13 above count as skipped, not pending.
  for (const auto* inf : ex.fresh) ex.last = std::max(ex.last, inf->Sequence);
  return ex;
}

int64_t ContinueAfter(const RunState& state, std::string_view playlistURL, const m3u8::Playlist& playlist,
                      std::string_view base) {
  // Nothing delivered yet means there is no numbering to keep.
  if (state.lastDelivered < 0) return -1;
  if (state.playlistURL != playlistURL) return -1;
  int64_t newest = -1;
  for (const auto& item : playlist.Items) {
    const auto* inf = std::get_if<m3u8::ExtInf>(&item);
    if (inf == nullptr) continue;
    newest = std::max(newest, inf->Sequence);
    auto seen = std::find_if(state.recent.begin(), state.recent.end(),
                             [&](const auto& r) { return r.first == inf->Sequence; });
    if (seen == state.recent.end()) continue;
    Result<std::string> url = ResolveURL(base, inf->Address);
    // A number seen before must now resolve to the same query-less address; a failed resolution
    // also counts as a restart.
    if (!url.ok() || WithoutQuery(*url) != seen->second) return -1;
  }
  // Far below even with the same addresses: a source that names its segments by number
  // (seg0.ts, seg1.ts...) and started again from 0.
  if (newest >= 0 && newest < state.lastDelivered - kRestartMargin) return -1;
  // With lastDelivered 100, a newest of 97 continues after 100, while 96 falls below 100 - 3 and
  // starts from the live edge.
  return state.lastDelivered;
}

}  // namespace vexa::receiver::http::hls
