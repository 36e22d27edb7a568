#pragma once
// RTP interleaved in the RTSP connection: "$", channel, 16-bit length, then the packet.
// Channel 2i carries RTP of media i, channel 2i+1 its RTCP.
//
// While playing, one reading task owns the client's buffered reader. RTSP answers (to the
// keep-alive, to TEARDOWN) arrive between the frames: the task reads each with ReadResponse and
// hands it to the exchange waiting in AwaitResponse.
//
// Threads: Setup, Play, Close on the client's task; AwaitResponse on the task doing an exchange;
// the reading task calls the handler. Close expects the connection to be shut down first (the
// reading task only ends when its read fails).

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <span>
#include <stop_token>
#include <thread>
#include <variant>
#include <vector>

#include "rtsp/message.h"
#include "rtsp/reader.h"
#include "rtsp/transport.h"

namespace vexa::rtsp {

inline constexpr size_t kInterleavedBufferSize = 65536;

struct InterleavedFrame {
  int channel = 0;
  std::span<const uint8_t> payload;  // in the caller's buffer; may be empty
};

// The next item of an interleaved stream: a frame (read into buf) or an RTSP response.
// Errors: "invalid interleved header" (neither "$" nor "RTSP"; a frame longer than buf),
// "read interleved header: %w", "read interleaved packet: %w", or ReadResponse's error.
Result<std::variant<InterleavedFrame, Response>> ReadInterleaved(BufferedReader& r, std::span<uint8_t> buf);

class TransportTCP : public Transport {
 public:
  explicit TransportTCP(BufferedReader& reader) : reader_(reader) {}
  ~TransportTCP() override { Close(); }

  // "RTP/AVP/TCP;unicast;interleaved=%d-%d".
  Result<std::string> Setup(int mediaId) override;
  void Play(MediaHandler& handler, EndFn onEnd) override;
  void Close() override;

  // True once Play started the reading task: answers then come through AwaitResponse.
  bool Playing() const { return task_.joinable(); }
  // Before sending a request whose answer will be awaited: forgets answers not collected.
  void ExpectResponse();
  // Waits for the answer with this CSeq. Fails with a kTimeout error at the deadline, a
  // kCancelled one when stop fires, or the reading task's end error once it has ended.
  Result<Response> AwaitResponse(int cseq, std::chrono::steady_clock::time_point deadline,
                                 std::stop_token stop);

 private:
  void Run(MediaHandler& handler, EndFn onEnd);

  BufferedReader& reader_;
  std::mutex joinMu_;  // Close may come from two tasks at once
  std::jthread task_;

  std::mutex mu_;
  std::condition_variable_any cv_;
  std::deque<Response> answers_;   // guarded by mu_; a few at most
  std::optional<Error> endError_;  // guarded by mu_
  bool ended_ = false;             // guarded by mu_
};

}  // namespace vexa::rtsp
