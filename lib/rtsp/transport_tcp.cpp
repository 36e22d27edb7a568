#include "rtsp/transport_tcp.h"

#include <fmt/format.h>

#include <cstring>

namespace vexa::rtsp {
namespace {

constexpr size_t kMaxQueuedAnswers = 4;

}  // namespace

Result<std::variant<InterleavedFrame, Response>> ReadInterleaved(BufferedReader& r, std::span<uint8_t> buf) {
  Result<std::span<const uint8_t>> first = r.Peek(1);
  if (!first) return Error::Wrap("read interleved header", first.error());
  if ((*first)[0] != '$') {
    Result<std::span<const uint8_t>> word = r.Peek(4);
    if (!word) return Error::Wrap("read interleved header", word.error());
    if (std::memcmp(word->data(), "RTSP", 4) != 0)
      return Error("invalid interleved header", ErrorKind::kInvalid);
    Result<Response> resp = ReadResponse(r);
    if (!resp) return resp.error();
    return std::variant<InterleavedFrame, Response>(std::move(*resp));
  }
  Result<std::span<const uint8_t>> head = r.Peek(4);
  if (!head) return Error::Wrap("read interleved header", head.error());
  InterleavedFrame f;
  f.channel = (*head)[1];
  const size_t len = (size_t{(*head)[2]} << 8) | (*head)[3];
  r.Discard(4);
  if (len > buf.size()) return Error("invalid interleved header", ErrorKind::kInvalid);
  if (Status st = r.ReadFull(buf.first(len)); !st) return Error::Wrap("read interleaved packet", st.error());
  f.payload = buf.first(len);
  return std::variant<InterleavedFrame, Response>(f);
}

Result<std::string> TransportTCP::Setup(int mediaId) {
  return fmt::format("RTP/AVP/TCP;unicast;interleaved={}-{}", 2 * mediaId, 2 * mediaId + 1);
}

void TransportTCP::Play(MediaHandler& handler, EndFn onEnd) {
  if (task_.joinable()) return;
  task_ = std::jthread([this, &handler, onEnd = std::move(onEnd)] { Run(handler, onEnd); });
}

void TransportTCP::Run(MediaHandler& handler, EndFn onEnd) {
  std::vector<uint8_t> buf(kInterleavedBufferSize);
  std::optional<Error> err;
  for (;;) {
    auto item = ReadInterleaved(reader_, buf);
    if (!item) {
      if (!IsClosedConnection(item.error())) err = item.error();
      break;
    }
    if (auto* f = std::get_if<InterleavedFrame>(&*item)) {
      if (f->payload.empty()) continue;
      if (f->channel % 2 == 0)
        handler.OnRTP(f->channel / 2, f->payload);
      else
        handler.OnRTCP(f->channel / 2, f->payload);
      continue;
    }
    std::lock_guard lock(mu_);
    if (answers_.size() == kMaxQueuedAnswers) answers_.pop_front();
    answers_.push_back(std::move(std::get<Response>(*item)));
    cv_.notify_all();
  }
  {
    std::lock_guard lock(mu_);
    ended_ = true;
    endError_ = err;
    cv_.notify_all();
  }
  onEnd(err);
}

void TransportTCP::ExpectResponse() {
  std::lock_guard lock(mu_);
  answers_.clear();
}

Result<Response> TransportTCP::AwaitResponse(int cseq, std::chrono::steady_clock::time_point deadline,
                                             std::stop_token stop) {
  // Only the reading task could deliver the answer (a handler closing the client).
  if (task_.get_id() == std::this_thread::get_id()) return Error("answer awaited on the reading task");
  std::unique_lock lock(mu_);
  std::optional<Response> found;
  auto take = [&] {
    for (auto it = answers_.begin(); it != answers_.end(); ++it) {
      // An answer without CSeq is taken as the one awaited: exchanges go one at a time.
      std::optional<int> n = CSeqOf(*it);
      if (!n || *n == cseq) {
        found = std::move(*it);
        answers_.erase(it);
        return true;
      }
    }
    return ended_;
  };
  cv_.wait_until(lock, stop, deadline, take);
  if (found) return std::move(*found);
  if (ended_) return endError_ ? *endError_ : ClosedConnection();
  if (stop.stop_requested()) return Error("context canceled", ErrorKind::kCancelled);
  return Error("read: i/o timeout", ErrorKind::kTimeout);
}

void TransportTCP::Close() {
  // A handler that closes the client runs on the reading task: that task ends by itself once
  // it returns, and the destructor joins it.
  std::lock_guard lock(joinMu_);
  if (task_.joinable() && task_.get_id() != std::this_thread::get_id()) task_.join();
}

}  // namespace vexa::rtsp
