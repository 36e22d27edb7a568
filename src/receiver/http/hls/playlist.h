#pragma once
// The decisions the HLS client takes on a playlist, apart from any I/O: which variant to
// play, which segments of a media playlist are new, and where a new attempt continues.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "m3u8/m3u8.h"
#include "receiver/http/hls/hls.h"

namespace vexa::receiver::http::hls {

// At most this many new segments are taken from one playlist: joining a live playlist starts
// near its live edge.
inline constexpr size_t kMaxNewSegments = 3;

// `ref` resolved against the absolute address `base` (RFC 3986).
Result<std::string> ResolveURL(std::string_view base, std::string_view ref);

// An address without its query and fragment: segment addresses often carry tokens that change
// from one poll to the next.
std::string_view WithoutQuery(std::string_view url);

// The variant of the highest bandwidth, the first of equals; null when there is none.
const m3u8::ExtStreamInf* PickVariant(const m3u8::Playlist& playlist);

// Durations of 0 or less count as 1 second, so that nothing polls or times out in a loop.
std::chrono::nanoseconds AtLeastOneSecond(std::chrono::nanoseconds d);
// The polling interval: the target duration, 1 second without one.
std::chrono::nanoseconds PollInterval(const m3u8::Playlist& playlist);

// What a media playlist brings after the sequence number `last`.
struct Examination {
  // The last kMaxNewSegments items numbered above `last`, oldest first.
  std::vector<const m3u8::ExtInf*> fresh;
  int64_t last = -1;          // `last` raised by the fresh items
  int64_t mediaSequence = 0;  // the number of the playlist's first segment
  int64_t newest = -1;        // the highest number listed; -1 without segments
  bool endList = false;       // #EXT-X-ENDLIST: nothing will follow
};
Examination Examine(const m3u8::Playlist& playlist, int64_t last);

// Where the first look at a media playlist in a new attempt continues: after the run's last
// delivered number when the playlist still counts the way it did, -1 (from its live edge) when
// it restarted its numbering. `playlistURL` is the media playlist polled, `base` the address
// its segment addresses resolve against. A restart is:
//  - another media playlist than the one the numbers came from;
//  - a number delivered before now listed under another address;
//  - a newest number more than kRestartMargin below the last delivered, whatever the addresses
//    (a server that merely lags behind stays within a few segments).
// Within the margin, a source that restarted with the same names and numbers cannot be told
// from a lagging one: the attempt continues after the last delivered number.
inline constexpr int64_t kRestartMargin = 3;
int64_t ContinueAfter(const RunState& state, std::string_view playlistURL, const m3u8::Playlist& playlist,
                      std::string_view base);

}  // namespace vexa::receiver::http::hls
