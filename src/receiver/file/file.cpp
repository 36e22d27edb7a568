#include "receiver/file/file.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <mutex>

#include "base/log.h"

namespace vexa::receiver::file {

Client::Client(std::string receiver_id, std::string path, std::string name,
               std::shared_ptr<stream::OutputWriter> output, input::DemuxerFactory demuxers,
               std::chrono::nanoseconds retry_delay)
    : name_(std::move(name)),
      receiverId_(std::move(receiver_id)),
      source_(std::move(path)),
      output_(std::move(output)),
      demuxers_(std::move(demuxers)),
      retry_delay_(retry_delay) {}

Status Client::mainLoopStep(std::stop_token ctx, input::Demuxer& demuxer, uint64_t& bytes) {
  const int fd = open(source_.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Error::Errno(fmt::format("open {}", source_), errno);
  struct Closer {
    int fd;
    ~Closer() { close(fd); }
  } closer{fd};
  const std::shared_ptr<input::ByteCounter> counter = input::CounterFor(receiverId_);
  while (!ctx.stop_requested()) {
    const ssize_t n = read(fd, buffer_.data(), buffer_.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error::Errno(fmt::format("read {}", source_), errno);
    }
    if (n == 0) return Error("EOF", ErrorKind::kEof);
    bytes += static_cast<uint64_t>(n);
    counter->Add(n);
    output_->ReadTotalBytes.fetch_add(static_cast<uint64_t>(n));
    if (auto st = demuxer.Demux(ctx, std::span<const uint8_t>(buffer_.data(), static_cast<size_t>(n))); !st) {
      return Error::Wrap("mpegts demux", st.error());
    }
  }
  return Ok();
}

void Client::MainLoop(std::stop_token ctx) {
  auto demuxer = demuxers_(name_, output_);
  demuxer->SetUseDelay(true);
  std::mutex mu;
  std::condition_variable_any cv;
  for (;;) {
    uint64_t bytes = 0;
    const Status st = mainLoopStep(ctx, *demuxer, bytes);
    if (st) break;  // the run was cancelled
    if (st.error().Is(ErrorKind::kEof) && bytes > 0) continue;
    if (st.error().Is(ErrorKind::kEof)) {
      // An empty file would otherwise be reopened in a busy loop.
      log::Printf("file receiver: {}: file is empty", source_);
    } else {
      log::Printf("file receiver: {}", st.error().Text());
    }
    std::unique_lock lock(mu);
    cv.wait_for(lock, ctx, retry_delay_, [] { return false; });
    if (ctx.stop_requested()) break;
  }
}

}  // namespace vexa::receiver::file
