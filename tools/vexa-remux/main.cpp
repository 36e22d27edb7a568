// vexa-remux [-d seconds] [-n name] input.ts output-dir
//
// Reads a transport-stream file as fast as possible (no real-time pacing) through the demuxer
// and the segmenter, writes every segment as <sequence>.ts and a playlist.m3u8 listing them
// into the output directory, and prints the frames, segments, bytes and speed.

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "channel/segment/duration.h"
#include "channel/segment/fd_writer.h"
#include "channel/segment/segment.h"
#include "channel/segmenter/segmenter.h"
#include "transport/mpegts/demuxer.h"
#include "transport/stream/output_writer.h"

namespace {

using namespace vexa;
namespace fs = std::filesystem;

// Writes each finished segment into the output directory and remembers it for the playlist.
class FileBackend : public channel::segmenter::SegmenterBackend {
 public:
  explicit FileBackend(fs::path dir) : dir_(std::move(dir)) {}

  // One record per segment handed to AppendSegment past a successful open, kept in arrival order
  // so WritePlaylist lists the files in the order they were written.
  struct Entry {
    std::string name;
    std::chrono::nanoseconds duration;
    int64_t size;
  };

  // Each segment goes to its own file named by its sequence number, e.g. sequence 7 becomes 7.ts.
  // If the file cannot be opened, the segment is cleared and no entry is recorded. A failed write
  // or close only records the error: the entry and byte count are still kept, so the playlist
  // still names that file.
  void AppendSegment(std::shared_ptr<channel::segment::Segment> segment) override {
    const std::string name = fmt::format("{}.ts", segment->Sequence);
    const fs::path path = dir_ / name;
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
      SetError(Error::Errno(fmt::format("open {}", path.string()), errno));
      segment->Clear();
      return;
    }
    channel::segment::FdWriter writer(fd);
    channel::segment::IoResult r = segment->WriteTo(writer);
    // WriteTo signals a complete write with a kEof error and a count equal to Size. No error, any
    // other error, or a short count all count as failures.
    if (!r.error || !r.error->Is(ErrorKind::kEof) || r.count != segment->Size) {
      SetError(Error(fmt::format("write {}: {}", path.string(), r.error ? r.error->Text() : "incomplete")));
    }
    if (::close(fd) != 0) SetError(Error::Errno(fmt::format("close {}", path.string()), errno));
    entries.push_back({name, segment->Duration, segment->Size});
    bytes += segment->Size;
    // Clear runs on every path once the segment is done.
    segment->Clear();
  }

  // Sequence numbers start at 0 and rise by one per created segment, which matches the fixed
  // MEDIA-SEQUENCE of 0 in the playlist.
  std::shared_ptr<channel::segment::Segment> CreateSegment() override {
    auto segment = std::make_shared<channel::segment::Segment>();
    segment->Sequence = next_++;
    return segment;
  }

  void SetStreamInfo(const transport::stream::Context& context) override {
    auto [w, h] = context.GetResolution();
    width = w;
    height = h;
  }

  // The target duration is the longest segment rounded up, e.g. segments of 2.000 s and 3.003 s
  // give TARGETDURATION 4. With no entries it is 0.
  Status WritePlaylist() const {
    double longest = 0;
    for (const auto& e : entries)
      longest = std::max(longest, std::chrono::duration<double>(e.duration).count());
    std::string text =
        fmt::format("#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-TARGETDURATION:{}\n#EXT-X-MEDIA-SEQUENCE:0\n",
                    static_cast<int64_t>(std::ceil(longest)));
    for (const auto& e : entries) {
      text += fmt::format("#EXTINF:{:.3f},\n{}\n", std::chrono::duration<double>(e.duration).count(), e.name);
    }
    text += "#EXT-X-ENDLIST\n";
    const fs::path path = dir_ / "playlist.m3u8";
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return Error::Errno(fmt::format("open {}", path.string()), errno);
    channel::segment::FdWriter writer(fd);
    size_t done = 0;
    // Write may accept only part of the text, so the loop resends from `done` until every byte is
    // written. An error closes the descriptor and returns that error.
    while (done < text.size()) {
      auto r =
          writer.Write(std::span(reinterpret_cast<const uint8_t*>(text.data()) + done, text.size() - done));
      if (r.error) {
        ::close(fd);
        return *r.error;
      }
      done += static_cast<size_t>(r.count);
    }
    if (::close(fd) != 0) return Error::Errno(fmt::format("close {}", path.string()), errno);
    return Ok();
  }

  std::vector<Entry> entries;
  int64_t bytes = 0;
  int width = 0, height = 0;
  std::optional<Error> error;

 private:
  // Keeps only the first failure, so later errors cannot hide the one that started the trouble.
  void SetError(Error e) {
    if (!error) error = std::move(e);
  }
  fs::path dir_;
  int64_t next_ = 0;
};

// Counts the frames on their way to the segmenter.
class CountingSink : public transport::stream::OutputWriterSink {
 public:
  // Forwards every sink call unchanged to the segmenter. Only WriteElement also counts, so
  // `frames` is the number of elements the demuxer delivered.
  explicit CountingSink(std::shared_ptr<channel::segmenter::Segmenter> s) : s_(std::move(s)) {}
  void Close() override { s_->Close(); }
  transport::stream::TsCorrection& DtsCorrection() override { return s_->DtsCorrection(); }
  transport::stream::TsCorrection& PtsCorrection() override { return s_->PtsCorrection(); }
  void ResetStartPtsDtsTime() override { s_->ResetStartPtsDtsTime(); }
  void UpdateStreamContext(transport::stream::Context& c) override { s_->UpdateStreamContext(c); }
  void UpdateStreamName(std::string_view name) override { s_->UpdateStreamName(name); }
  void WriteElement(transport::stream::Context& c, int index) override {
    ++frames;
    s_->WriteElement(c, index);
  }
  int64_t frames = 0;

 private:
  std::shared_ptr<channel::segmenter::Segmenter> s_;
};

int Usage() {
  fmt::print(stderr, "usage: vexa-remux [-d segment-seconds] [-n service-name] input.ts output-dir\n");
  return 2;
}

}  // namespace

// Options may come before or after the two paths. A -d or -n with no following value falls through
// to the dash branch and prints the usage.
int main(int argc, char** argv) {
  int seconds = 3;
  std::string name = "vexa-remux";
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if ((a == "-d" || a == "-n") && i + 1 < argc) {
      std::string v = argv[++i];
      if (a == "-n") {
        name = v;
        continue;
      }
      char* end = nullptr;
      long n = std::strtol(v.c_str(), &end, 10);
      // The whole value must be digits in range: "5s", "0" and "31" are all refused with status 2.
      if (end == v.c_str() || *end != '\0' || n < 1 || n > 30) {
        fmt::print(stderr, "vexa-remux: segment duration must be 1 to 30 seconds, not {:?}\n", v);
        return 2;
      }
      seconds = static_cast<int>(n);
    } else if (a == "-h" || a == "--help") {
      // Asking for help prints the same usage text as a mistake would, but exits 0.
      Usage();
      return 0;
    } else if (!a.empty() && a[0] == '-') {
      return Usage();
    } else {
      args.push_back(a);
    }
  }
  if (args.size() != 2) return Usage();
  const fs::path input = args[0], outdir = args[1];

  std::error_code ec;
  fs::create_directories(outdir, ec);
  if (ec) {
    fmt::print(stderr, "vexa-remux: create {}: {}\n", outdir.string(), ec.message());
    return 1;
  }
  const int fd = ::open(input.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    fmt::print(stderr, "vexa-remux: {}\n",
               Error::Errno(fmt::format("open {}", input.string()), errno).Text());
    return 1;
  }

  // The duration is set before the segmenter and demuxer are built. The timing lambda reads it
  // again on each call rather than holding a copy.
  channel::segment::InitializeSegmentDuration(seconds);
  auto backend = std::make_shared<FileBackend>(outdir);
  auto segmenter = channel::segmenter::NewSegmenter(backend);
  segmenter->UpdateStreamName(name);
  auto sink = std::make_shared<CountingSink>(segmenter);
  // The demuxer writes into the holder, and the holder passes everything to the attached counting
  // sink and then to the segmenter.
  transport::stream::OutputWriter holder;
  holder.Attach(sink);
  transport::timing::Options timing;
  timing.segmentDuration = [] { return channel::segment::GetSegmentDuration(); };
  transport::mpegts::Demuxer demuxer("vexa-remux", holder, std::move(timing));

  const auto started = std::chrono::steady_clock::now();
  // 64 KiB per read: few enough system calls, and small enough that the kernel's copy lands in
  // the cache the demuxer reads it from. A whole block (376 KiB) per read spent a third more
  // system time, in that copy. Not zero-filled: read() fills what is used.
  constexpr size_t buffer_size = 64 * 1024;
  std::unique_ptr<uint8_t[]> buffer(new uint8_t[buffer_size]);
  int64_t read_total = 0;
  int64_t demux_errors = 0;
  int status = 0;
  for (;;) {
    // An interrupted read is retried. Any other read error stops the loop with status 1. A result
    // of 0 means end of file.
    const ssize_t n = ::read(fd, buffer.get(), buffer_size);
    if (n < 0) {
      if (errno == EINTR) continue;
      fmt::print(stderr, "vexa-remux: {}\n",
                 Error::Errno(fmt::format("read {}", input.string()), errno).Text());
      status = 1;
      break;
    }
    if (n == 0) break;
    read_total += n;
    // Demux failures do not stop the run. Only the first is printed, and reading continues with
    // the next buffer.
    if (auto st = demuxer.Demux({}, std::span<const uint8_t>(buffer.get(), static_cast<size_t>(n)));
        !st.ok()) {
      if (demux_errors++ == 0) fmt::print(stderr, "vexa-remux: {}\n", st.error().Text());
    }
  }
  ::close(fd);
  // Finish runs before the playlist is written, so anything it hands to the backend is listed. The
  // elapsed time below includes Finish but not the playlist write.
  holder.With([&](transport::stream::OutputWriterSink&) { segmenter->Finish(demuxer.Context()); });
  const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();

  if (auto st = backend->WritePlaylist(); !st.ok()) {
    fmt::print(stderr, "vexa-remux: playlist: {}\n", st.error().Text());
    status = 1;
  }
  if (backend->error) {
    fmt::print(stderr, "vexa-remux: {}\n", backend->error->Text());
    status = 1;
  }
  // An input that produced no segment still fails with status 1, even when nothing else went
  // wrong.
  if (backend->entries.empty()) {
    fmt::print(stderr, "vexa-remux: no segment written (no video key frame in the input?)\n");
    status = 1;
  }
  // Blocks are reported as those in use plus those free in the global pool.
  const auto& pool = channel::segment::BlockPool::Global();
  fmt::print("frames {} segments {} bytes {} read {} blocks {} in {:.3f}s: {:.1f} MB/s\n", sink->frames,
             backend->entries.size(), backend->bytes, read_total, pool.stats().in_use + pool.stats().free,
             elapsed, elapsed > 0 ? static_cast<double>(read_total) / 1e6 / elapsed : 0.0);
  return status;
}
