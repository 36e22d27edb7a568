#pragma once
// The RTSP input client: pulls an rtsp:// source (user and password in the URL when the server
// asks for them) with the RTSP client library, and turns the RTP packets of its H.264, H.265 and
// AAC tracks into frames through the RTP demuxer, which writes them to the receiver's current
// sink. Options follow "#" as a query string: "tcp" (interleaved transport; UDP port pairs
// otherwise) and "timeout" (seconds, for connecting and for every request).
//
// Each session is one library client: DESCRIBE, SETUP of every track the demuxer accepts,
// PLAY until the run is cancelled or the session fails. Sessions start at least 5 seconds
// apart; a failed one is logged and the next one follows, and takes the source down until the
// first RTP packet of a later session. The receiver's Timeline outlives the
// sessions, so the output continues across a reconnect instead of jumping.
//
// Threads: MainLoop runs on the receiver's input task; the library's reading tasks call the
// packet handler (several at once over UDP), which lets one packet at a time into the demuxer.

#include <boost/url/url.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>

#include "base/error.h"
#include "receiver/input/input.h"
#include "rtsp/client.h"
#include "rtsp/media.h"
#include "transport/rtp/demuxer.h"
#include "transport/rtp/timeline.h"
#include "transport/stream/output_writer.h"

namespace vexa::receiver::rtsp {

namespace rtp = transport::rtp;

struct Timing {
  std::chrono::milliseconds min_cycle{5000};  // from the start of one session to the next
  // No RTP on any track this long ends a session (0: the library's default).
  std::chrono::nanoseconds no_data{0};
};

// The demuxer's track for a media of the session description: H.264, H.265, and MPEG-4
// generic audio in mode AAC-hbr (any letter case); nullopt for anything else.
std::optional<rtp::Track> toTrack(const ::vexa::rtsp::Media& media);

class Client final : public input::InputModule {
 public:
  // Errors: "rtsp receiver: address format: <why>", "rtsp receiver: address options: <why>".
  static Result<std::unique_ptr<Client>> Open(const std::string& receiver_id, const std::string& source,
                                              const std::string& name,
                                              std::shared_ptr<stream::OutputWriter> output,
                                              Timing timing = {});

  void MainLoop(std::stop_token ctx) override;

  const boost::urls::url& sourceURL() const { return sourceURL_; }
  bool useTCP() const { return useTCP_; }
  std::chrono::nanoseconds timeout() const { return timeout_; }

 private:
  explicit Client(Timing timing);
  // One session; its error says why it ended (Ok only once ctx is stopped).
  Status mainLoopStep(std::stop_token ctx, stream::SourceState& source);

  std::string name_;
  std::string receiverId_;
  boost::urls::url sourceURL_;  // fragment removed, user and password kept
  bool useTCP_ = false;
  std::chrono::nanoseconds timeout_{0};  // 0: the library's default
  std::shared_ptr<stream::OutputWriter> output_;
  Timing timing_;
  rtp::Timeline timeline_;  // used by one session's demuxer at a time
};

}  // namespace vexa::receiver::rtsp
