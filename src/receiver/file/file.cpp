#include "receiver/file/file.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>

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

Status Client::mainLoopStep(std::stop_token ctx, input::Demuxer& demuxer, stream::SourceState& source,
                            uint64_t& bytes) {
  // Not blocking, so that a named pipe without a writer does not hold the open.
  const int fd = open(source_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return Error::Errno(fmt::format("open {}", source_), errno);
  struct stat info {};
  const bool regular = fstat(fd, &info) == 0 && S_ISREG(info.st_mode);
  // A pipe or a device may have nothing to read for as long as it likes: its reads wait in a
  // poll that a stop wakes through an event descriptor. A regular file never waits.
  const int wake = regular ? -1 : eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  // Both descriptors are closed last, once the stop callback below is gone and cannot touch
  // them.
  struct Closer {
    int fd, wake;
    ~Closer() {
      close(fd);
      if (wake >= 0) close(wake);
    }
  } closer{fd, wake};
  if (!regular && wake < 0) return Error::Errno("eventfd", errno);
  std::optional<std::stop_callback<std::function<void()>>> on_stop;
  if (!regular) {
    on_stop.emplace(ctx, [wake] {
      const uint64_t one = 1;
      [[maybe_unused]] const ssize_t r = write(wake, &one, sizeof one);
    });
  }
  const std::shared_ptr<input::ByteCounter> counter = input::CounterFor(receiverId_);
  while (!ctx.stop_requested()) {
    const ssize_t n = read(fd, buffer_.data(), buffer_.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN && !regular) {
        pollfd p[2] = {{fd, POLLIN, 0}, {wake, POLLIN, 0}};
        if (poll(p, 2, -1) < 0 && errno != EINTR) return Error::Errno(fmt::format("poll {}", source_), errno);
        continue;
      }
      return Error::Errno(fmt::format("read {}", source_), errno);
    }
    if (n == 0) return Error("EOF", ErrorKind::kEof);
    bytes += static_cast<uint64_t>(n);
    source.Received(static_cast<uint64_t>(n));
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
  stream::SourceState source(*output_);
  std::mutex mu;
  std::condition_variable_any cv;
  for (;;) {
    uint64_t bytes = 0;
    const Status st = mainLoopStep(ctx, *demuxer, source, bytes);
    if (st) break;  // the run was cancelled
    if (st.error().Is(ErrorKind::kEof) && bytes > 0) continue;
    if (st.error().Is(ErrorKind::kEof)) {
      // An empty file would otherwise be reopened in a busy loop.
      log::Printf("file receiver: {}: file is empty", source_);
      source.Failed(fmt::format("{}: file is empty", source_));
    } else {
      log::Printf("file receiver: {}", st.error().Text());
      source.Failed(st.error().Text());
    }
    output_->Counters.Add(output_->Counters.reconnects);
    std::unique_lock lock(mu);
    cv.wait_for(lock, ctx, retry_delay_, [] { return false; });
    if (ctx.stop_requested()) break;
  }
}

}  // namespace vexa::receiver::file
