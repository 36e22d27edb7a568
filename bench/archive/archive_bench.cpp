// Archive lookups and playlist building on the request path.
//  - finding a segment by time in a 24-hour archive of 3-second segments (28,800 entries), by
//    binary search, against a linear scan of the same index as the peer;
//  - building (and encoding) a live playlist of an 8-segment ring;
//  - building a timeshift playlist from the 24-hour archive;
//  - encoding the 24-hour index as written after every save.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "base/log.h"
#include "channel/hls.h"
#include "channel/storage/index/index.h"
#include "channel/storage/local/local_instance.h"
#include "channel/variant.h"

namespace {

using namespace vexa;
using namespace vexa::channel;
namespace fs = std::filesystem;
using std::chrono::milliseconds;
using std::chrono::seconds;
using std::chrono::system_clock;

// Start time in seconds of the first archived segment; segment i starts at kStart + 3*i.
constexpr int64_t kStart = 1700000000;
constexpr int kDaySegments = 24 * 3600 / 3;

// Builds the day's index in order: entry i has start kStart + 3*i, 3000 in Duration and 1500000 in
// Size, so start times rise by 3 with no gaps.
storage::index::StorageIndex DayIndex() {
  storage::index::StorageIndex idx;
  idx.Sequence = 100000;
  for (int i = 0; i < kDaySegments; ++i) idx.Append({kStart + i * 3, 3000, 1500000});
  return idx;
}

// A real archive directory holding the day's index (segment files at both ends only: the rest
// are never opened by lookups).
struct DayArchive {
  fs::path dir;
  storage::Storage storage;
  DayArchive() {
    // The process id in the directory name keeps two runs at once from sharing a directory.
    dir = fs::temp_directory_path() / ("archive_bench_" + std::to_string(::getpid()));
    // Clears anything left under the same name before the directory is rebuilt.
    fs::remove_all(dir);
    fs::create_directories(dir / "ch");
    storage::index::StorageIndex idx = DayIndex();
    // Only the first and last entries get files on disk.
    for (const auto* item : {&idx.Items.front(), &idx.Items.back()}) {
      fs::path f = dir / "ch" / storage::local::SegmentFileName(item->StartTime, item->Duration);
      std::ofstream(f).close();
      // Grows the empty file to the entry's Size without writing its bytes.
      fs::resize_file(f, uintmax_t(item->Size));
    }
    std::ofstream(dir / "ch" / "index.json") << idx.Encode();
    storage.duration = 24;
    storage.local =
        std::make_shared<storage::local::LocalStorage>(storage::local::LocalStorage{dir.string()});
  }
  ~DayArchive() { fs::remove_all(dir); }
};

// Built on first use, so only the benchmarks that need the archive create the directory; the
// destructor removes it at exit.
DayArchive& Archive() {
  static DayArchive a;
  return a;
}

void BM_IndexFindSequence(benchmark::State& state) {
  storage::index::StorageIndex idx = DayIndex();
  int64_t t = 0;
  for (auto _ : state) {
    // The 7919 step shares no factor with 86,400 (2^7·3^3·5^2), so t visits every second of the
    // day before repeating: 7919, 15838, and so on.
    t = (t + 7919) % (kDaySegments * 3);
    benchmark::DoNotOptimize(idx.FindSequence(kStart + t));
  }
}
BENCHMARK(BM_IndexFindSequence);

// The peer: the same answer by walking the index from the oldest entry.
void BM_IndexFindSequenceLinearScan(benchmark::State& state) {
  storage::index::StorageIndex idx = DayIndex();
  int64_t t = 0;
  for (auto _ : state) {
    t = (t + 7919) % (kDaySegments * 3);
    int64_t found = -1;
    for (size_t i = 0; i < idx.Items.size(); ++i) {
      // Finds the first segment starting at or after the target. For t = 7919 the search stops at
      // i = 2640, whose start is kStart + 7920.
      if (idx.Items[i].StartTime >= kStart + t) {
        found = idx.FirstSequence() + int64_t(i);
        break;
      }
    }
    benchmark::DoNotOptimize(found);
  }
}
BENCHMARK(BM_IndexFindSequenceLinearScan);

void BM_ArchiveFindSequence(benchmark::State& state) {
  std::shared_ptr<storage::SegmentStorage> store =
      Archive().storage.GetSegmentStorage("ch", std::chrono::hours(24));
  int64_t t = 0;
  for (auto _ : state) {
    t = (t + 7919) % (kDaySegments * 3);
    // Takes the same offsets as the index benchmarks, here as a system_clock time point.
    benchmark::DoNotOptimize(store->FindSequence(system_clock::time_point(seconds(kStart + t))));
  }
}
BENCHMARK(BM_ArchiveFindSequence);

std::shared_ptr<Variant> LiveVariant() {
  auto v = std::make_shared<Variant>("group/channel");
  // 1000 transport packets of 188 bytes, each byte 0x47, written into each of the 20 segments.
  std::vector<uint8_t> bytes(188 * 1000, 0x47);
  system_clock::time_point now = system_clock::now();
  for (int i = 0; i < 20; ++i) {
    std::shared_ptr<segment::Segment> s = v->CreateSegment();
    (void)s->Write(bytes);
    s->StartTime = now + seconds(3 * i);
    // Each segment gets a duration 1 ms longer than the one before.
    s->Duration = milliseconds(3000 + i);
    v->AppendSegment(s);
  }
  return v;
}

void BM_LivePlaylistBuild(benchmark::State& state) {
  std::shared_ptr<Variant> v = LiveVariant();
  HlsRequest req{system_clock::now(), std::nullopt, "http://tv.example.com:8080"};
  for (auto _ : state) {
    std::optional<m3u8::Playlist> p = req.MediaPlaylist(*v, nullptr, 0x1234abcd);
    benchmark::DoNotOptimize(p);
  }
}
BENCHMARK(BM_LivePlaylistBuild);

void BM_LivePlaylistBuildAndEncode(benchmark::State& state) {
  std::shared_ptr<Variant> v = LiveVariant();
  HlsRequest req{system_clock::now(), std::nullopt, "http://tv.example.com:8080"};
  std::string out;
  for (auto _ : state) {
    std::optional<m3u8::Playlist> p = req.MediaPlaylist(*v, nullptr, 0x1234abcd);
    // Clearing instead of rebuilding the string lets each pass encode into the same buffer.
    out.clear();
    p->EncodeTo(out);
    benchmark::DoNotOptimize(out.data());
  }
  // Reports the size of the last encoded playlist.
  state.counters["bytes"] = double(out.size());
}
BENCHMARK(BM_LivePlaylistBuildAndEncode);

void BM_TimeshiftPlaylistDayArchive(benchmark::State& state) {
  auto v = std::make_shared<Variant>("ch");
  v->UseStorage(&Archive().storage, 0);
  HlsRequest req{system_clock::now(), std::nullopt, "http://tv.example.com:8080"};
  int64_t t = 0;
  for (auto _ : state) {
    // Subtracting 60 keeps each session start at least 61 s before the end of the day.
    t = (t + 7919) % (kDaySegments * 3 - 60);
    HlsSession s(system_clock::time_point(seconds(kStart + t)), std::chrono::nanoseconds(0));
    std::optional<m3u8::Playlist> p = req.MediaPlaylist(*v, &s, 7);
    benchmark::DoNotOptimize(p);
  }
}
BENCHMARK(BM_TimeshiftPlaylistDayArchive);

void BM_DayIndexEncode(benchmark::State& state) {
  storage::index::StorageIndex idx = DayIndex();
  std::string out;
  for (auto _ : state) {
    out.clear();
    idx.EncodeTo(out);
    benchmark::DoNotOptimize(out.data());
  }
  // The index never changes between passes, so every encoding has the last one's size; throughput
  // is iterations times that size.
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(out.size()));
}
// Milliseconds, because encoding 28,800 entries takes far longer than a lookup.
BENCHMARK(BM_DayIndexEncode)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
