#pragma once
// The HLS pull client: takes over an HTTP receiver's attempt when the answer is a playlist. It
// picks the highest-bandwidth variant of a master playlist, polls the media playlist at its
// target duration, downloads each new segment (AES-128 decrypted when the playlist says so) into
// pool blocks and feeds them to the receiver's demuxer, which paces them out in real time.
//
// An attempt ends (and the HTTP loop starts a new one) when a step fails for good, when the
// playlist's numbering goes back, when it brings nothing new for three target durations, or when
// it ends with #EXT-X-ENDLIST and its segments have been delivered. What was delivered is kept
// across attempts, so a new attempt on the same playlist never delivers a segment twice.
//
// Threads: Start runs on the receiver's input task (demuxing); each attempt adds one download
// task (playlists, keys and segments, one request at a time), which ends with the attempt.

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <stop_token>
#include <string>
#include <utility>

#include "base/error.h"
#include "receiver/input/input.h"
#include "transport/http/client.h"
#include "transport/stream/output_writer.h"

namespace vexa::receiver::http::hls {

// What outlives one attempt of a receiver's run. Written by the input task only.
struct RunState {
  // The highest media sequence number handed to the demuxer in this run (-1: none yet). A new
  // attempt on the same playlist continues after it, so viewers never get a segment twice.
  int64_t lastDelivered = -1;
  // The media playlist those numbers belong to.
  std::string playlistURL;
  // The newest delivered segments (sequence, address without query), oldest first: a playlist
  // that lists one of these numbers under another address has restarted its numbering.
  std::deque<std::pair<int64_t, std::string>> recent;
};

// Times that tests shorten.
struct Timing {
  std::chrono::milliseconds playlist_deadline{2000};  // whole playlist or key exchange
  std::chrono::milliseconds retry_pause{500};         // after a failed playlist or segment try
};

struct Attempt {
  std::string receiverId;
  std::string sourceUrl;  // as configured, fragment removed
  // The first answer (status 200, head read, body unread) and the address it came from after
  // redirects: relative addresses in it resolve against that address.
  transport::http::Response first;
  // Body bytes of `first` already read (to tell a playlist from a transport stream); they come
  // before the rest of its body.
  std::string firstBytes;
  input::Demuxer* demuxer = nullptr;
  std::shared_ptr<transport::stream::OutputWriter> output;
  RunState* state = nullptr;
  // The run's view of its source, told of every delivered segment; none: not told.
  transport::stream::SourceState* source = nullptr;
  Timing timing;
};

// Runs one attempt until it fails or `ctx` is stopped; the error says why it ended
// (Cancelled() when stopped). The download task has ended, and every block it held is back in
// the pool, when Start returns.
Status Start(std::stop_token ctx, Attempt attempt);

}  // namespace vexa::receiver::http::hls
