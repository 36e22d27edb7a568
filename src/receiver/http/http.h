#pragma once
// The HTTP input client: pulls an http:// or https:// source. Each attempt requests the source
// once and reads the answer either as an MPEG transport stream in one endless body, or, when it
// is a playlist, hands it to the HLS pull client. Options follow "#" as a query string; "hls"
// (with or without a value) treats every answer as a playlist.
//
// A transport stream streams into pool blocks on a download task; each block of at least
// 346521 bytes goes through a queue of three to the input task, which counts it and feeds it to
// the demuxer in one call. Attempts start at least 5 seconds apart; after a failed attempt the
// demuxer's key-frame play buffer bridges the gap until data flows again. A source that keeps
// its connection open but sends nothing ends its attempt through the receivers' HTTP client,
// which gives up on a body silent for 5 seconds.
//
// A failed attempt takes the source down (reported once, however many attempts fail after it);
// the first bytes delivered after that, of a stream or of a playlist's segment, take it up.
//
// Threads: MainLoop runs on the receiver's input task; a transport-stream attempt adds one
// download task, an HLS attempt the HLS client's. Either ends with its attempt.

#include <chrono>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>

#include "base/error.h"
#include "receiver/http/hls/hls.h"
#include "receiver/input/input.h"
#include "transport/stream/output_writer.h"

namespace vexa::receiver::http {

struct Timing {
  std::chrono::milliseconds min_cycle{5000};  // from the start of one attempt to the next
  hls::Timing hls;
};

// Whether an answer is a playlist: the "hls" option, a final path ending in ".m3u8", a media
// type "application/vnd.apple.mpegurl" or "application/x-mpegurl" (any case, parameters
// ignored), or a body that starts with "#EXTM3U" (`head` holds the first body bytes).
bool isHLS(bool useHLS, std::string_view final_url, std::string_view content_type, std::string_view head);

class Client final : public input::InputModule {
 public:
  // Errors: "http receiver: address format: <why>", "http receiver: address options: <why>".
  static Result<std::unique_ptr<Client>> Open(const std::string& receiver_id, const std::string& source,
                                              const std::string& name,
                                              std::shared_ptr<stream::OutputWriter> output,
                                              input::DemuxerFactory demuxers = input::MpegtsDemuxerFactory(),
                                              Timing timing = {});

  void MainLoop(std::stop_token ctx) override;

  const std::string& sourceURL() const { return sourceURL_; }
  bool useHLS() const { return useHLS_; }

 private:
  Client() = default;
  // One attempt: the request, then the transport-stream reader or the HLS client. Its error
  // says why it ended.
  Status mainLoopWrap(std::stop_token ctx, input::Demuxer& demuxer, hls::RunState& state,
                      stream::SourceState& source);

  std::string name_;
  std::string receiverId_;
  std::string sourceURL_;  // fragment removed
  bool useHLS_ = false;
  std::shared_ptr<stream::OutputWriter> output_;
  input::DemuxerFactory demuxers_;
  Timing timing_;
};

}  // namespace vexa::receiver::http
