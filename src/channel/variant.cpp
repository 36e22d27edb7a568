#include "channel/variant.h"

#include <fmt/format.h>

#include <array>
#include <charconv>
#include <cmath>
#include <limits>
#include <unordered_map>
#include <utility>

#include "base/log.h"
#include "base/mac.h"
#include "channel/segment/duration.h"
#include "channel/storage/temporary_storage.h"
#include "encoding/codec.h"
#include "encoding/h264/h264.h"

namespace vexa::channel {

using std::chrono::milliseconds;
using std::chrono::nanoseconds;
using std::chrono::system_clock;

namespace {

std::atomic<int32_t> g_segment_playlist_count{8};

void PutBigEndian(uint8_t* out, uint64_t v, int bytes) {
  for (int i = bytes - 1; i >= 0; --i) {
    out[i] = uint8_t(v);
    v >>= 8;
  }
}

uint32_t First32(const base::MacKey::Digest& d) {
  return (uint32_t(d[0]) << 24) | (uint32_t(d[1]) << 16) | (uint32_t(d[2]) << 8) | uint32_t(d[3]);
}

// A hexadecimal number of at most 32 bits, nothing else.
bool ParseHex32(std::string_view s, uint32_t& out) {
  if (s.empty()) return false;
  uint64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v, 16);
  if (ec != std::errc() || end != s.data() + s.size() || v > 0xFFFFFFFF) return false;
  out = uint32_t(v);
  return true;
}

bool AllHex(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
  }
  return true;
}

}  // namespace

// The names a variant made lately, looked up both ways: a viewer's playlists name the same ring
// segments request after request, and each name comes back as a segment request, so the MACs of
// a name are worked out once rather than at every request that carries it. Only names made
// here are entered, so a name found here is one the checks would accept. Two generations: the
// ring's move (or a full generation) starts a new one, a name used in the last one moves along,
// and a name unused for two generations is forgotten, so memory follows what viewers use.
struct Variant::NameCache {
  static constexpr size_t kGenerationLimit = size_t(1) << 15;

  struct Key {
    int64_t sequence;
    uint32_t session;
    bool operator==(const Key&) const = default;
  };
  struct KeyHash {
    size_t operator()(const Key& k) const noexcept {
      return std::hash<uint64_t>()((uint64_t(k.sequence) << 32) ^ (uint64_t(k.sequence) >> 32) ^ k.session);
    }
  };
  struct TextHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>()(s); }
  };
  struct Generation {
    std::unordered_map<Key, std::string, KeyHash> names;
    std::unordered_map<std::string, SplitResult, TextHash, std::equal_to<>> splits;
  };

  std::mutex mu;
  Generation current;   // guarded by mu
  Generation previous;  // guarded by mu

  std::optional<std::string> Name(int64_t sequence, uint32_t session) {
    const Key key{sequence, session};
    std::lock_guard lock(mu);
    if (auto it = current.names.find(key); it != current.names.end()) return it->second;
    auto it = previous.names.find(key);
    if (it == previous.names.end()) return std::nullopt;
    std::string name = it->second;
    putLocked(key, name);
    return name;
  }

  std::optional<SplitResult> Split(std::string_view name) {
    std::lock_guard lock(mu);
    if (auto it = current.splits.find(name); it != current.splits.end()) return it->second;
    auto it = previous.splits.find(name);
    if (it == previous.splits.end()) return std::nullopt;
    const SplitResult found = it->second;
    putLocked({found.sequence, found.session}, std::string(name));
    return found;
  }

  void Put(int64_t sequence, uint32_t session, const std::string& name) {
    std::lock_guard lock(mu);
    putLocked({sequence, session}, name);
  }

  // Starts a new generation; the oldest is freed outside the lock.
  void Age() {
    Generation dropped;
    std::lock_guard lock(mu);
    dropped = std::exchange(previous, std::exchange(current, Generation{}));
  }

 private:
  void putLocked(const Key& key, const std::string& name) {
    if (current.names.size() >= kGenerationLimit) previous = std::exchange(current, Generation{});
    current.names.emplace(key, name);
    current.splits.emplace(name, SplitResult{key.sequence, key.session});
  }
};

void SetSegmentPlaylistCount(int32_t count) {
  g_segment_playlist_count.store(count, std::memory_order_relaxed);
}
int32_t GetSegmentPlaylistCount() {
  return g_segment_playlist_count.load(std::memory_order_relaxed);
}

Variant::Variant(std::string path, Clock clock, DurationSource segment_duration,
                 std::shared_ptr<const base::MacKey> name_key)
    : path_(std::move(path)),
      clock_(clock ? std::move(clock) : Clock([] { return system_clock::now(); })),
      segmentDuration_(segment_duration ? std::move(segment_duration)
                                        : DurationSource([] { return segment::GetSegmentDuration(); })),
      nameKey_(name_key ? std::move(name_key) : std::make_shared<const base::MacKey>()),
      storage_(storage::TemporaryStorage()),
      segmentLimit_(GetSegmentPlaylistCount()),
      names_(std::make_unique<NameCache>()) {}

Variant::~Variant() = default;

void Variant::countAppend(Counters& c, system_clock::time_point now, nanoseconds duration) {
  c.segments.fetch_add(1, std::memory_order_relaxed);
  c.lastSegmentNs.store(std::chrono::duration_cast<nanoseconds>(now.time_since_epoch()).count(),
                        std::memory_order_relaxed);
  const double seconds = std::chrono::duration<double>(duration).count();
  size_t bucket = 0;
  while (bucket < kSegmentDurationBounds.size() && seconds > kSegmentDurationBounds[bucket]) ++bucket;
  c.durations[bucket].fetch_add(1, std::memory_order_relaxed);
  c.durationSumNs.fetch_add(duration.count(), std::memory_order_relaxed);
}

std::shared_ptr<Variant> NewVariant(std::string path) {
  return std::make_shared<Variant>(std::move(path));
}

void Variant::UseStorage(storage::Storage* storage, int hours) {
  // Opening the new archive (directory, index) and closing the old one touch the disk: both
  // happen outside the ring lock, so viewers reading the variant never wait on them. saveMu_
  // stays held throughout, so no save reaches either store in between.
  std::lock_guard save(saveMu_);
  std::shared_ptr<SegmentStorage> next = storage::TemporaryStorage();
  if (storage != nullptr) {
    if (hours == 0) hours = storage->duration;
    next = storage->GetSegmentStorage(path_, std::chrono::hours(hours));
  }
  std::shared_ptr<SegmentStorage> old;
  {
    std::unique_lock lock(lock_);
    if (next != storage::TemporaryStorage()) sequence_ = next->Sequence();
    // The storage hands out the same archive again for the same channel: that one is now in
    // use, and closing it would leave the variant on a deactivated archive.
    if (next == storage_) return;
    old = std::exchange(storage_, std::move(next));
  }
  (void)old->Close();
}

void Variant::UseSegmentStorage(std::shared_ptr<SegmentStorage> store) {
  std::lock_guard save(saveMu_);
  if (!store) store = storage::TemporaryStorage();
  std::shared_ptr<SegmentStorage> old;
  {
    std::unique_lock lock(lock_);
    if (store != storage::TemporaryStorage()) sequence_ = store->Sequence();
    if (store == storage_) return;
    old = std::exchange(storage_, std::move(store));
  }
  // Outside the ring lock, as in UseStorage.
  (void)old->Close();
}

bool Variant::HasStorage() const {
  std::shared_lock lock(lock_);
  return storage_ != storage::TemporaryStorage();
}

std::shared_ptr<segment::Segment> Variant::CreateSegment() {
  auto s = std::make_shared<segment::Segment>();
  std::shared_lock lock(lock_);
  s->Sequence = sequence_ + int64_t(segments_.size());
  return s;
}

void Variant::ClearBusySegments() {
  std::unique_lock lock(lock_);
  std::erase_if(busySegments_, [](const std::shared_ptr<segment::Segment>& s) { return s->Clear(); });
}

void Variant::releaseOldest() {
  std::shared_ptr<segment::Segment> old = std::move(segments_.front());
  segments_.pop_front();
  ++sequence_;
  if (!old->Clear()) busySegments_.push_back(std::move(old));
}

void Variant::AppendSegment(std::shared_ptr<segment::Segment> segment) {
  if (!segment) return;
  segment->Seal();
  std::lock_guard save(saveMu_);
  std::shared_ptr<SegmentStorage> store;
  bool moved = false;
  {
    std::unique_lock lock(lock_);
    const int64_t oldest = sequence_;
    std::erase_if(busySegments_, [](const std::shared_ptr<segment::Segment>& s) { return s->Clear(); });
    const system_clock::time_point now = clock_();
    if (segment->Size > 0) lastAppendTime_ = now + segment->Duration;
    countAppend(counters_, now, segment->Duration);
    int64_t ms = std::chrono::duration_cast<milliseconds>(segment->Duration).count();
    segment->Bitrate = ms < 1 ? 0 : segment->Size * 8000 / ms;

    const int64_t limit = GetSegmentPlaylistCount();
    if (segmentLimit_ != limit) {
      if (limit < segmentLimit_ && limit < int64_t(segments_.size())) {
        --segmentLimit_;
        releaseOldest();
      } else {
        segmentLimit_ = limit;
      }
    }
    if (!segments_.empty() && int64_t(segments_.size()) >= segmentLimit_) releaseOldest();
    segments_.push_back(segment);
    store = storage_;
    // The ring moved: names of the segment that left are in less demand from now on.
    moved = sequence_ != oldest;
  }
  if (moved) names_->Age();
  if (store == storage::TemporaryStorage()) return;
  if (Status st = store->Save(*segment); !st.ok()) {
    counters_.archiveErrors.fetch_add(1, std::memory_order_relaxed);
    log::Printf("storage: {}", st.error().Text());
  }
}

VariantStats Variant::stats() const {
  VariantStats s;
  s.segments = counters_.segments.load(std::memory_order_relaxed);
  s.served = counters_.served.load(std::memory_order_relaxed);
  s.archive_errors = counters_.archiveErrors.load(std::memory_order_relaxed);
  if (int64_t ns = counters_.lastSegmentNs.load(std::memory_order_relaxed); ns != 0) {
    s.last_segment =
        system_clock::time_point(std::chrono::duration_cast<system_clock::duration>(nanoseconds(ns)));
  }
  for (size_t i = 0; i < s.durations.size(); ++i) {
    s.durations[i] = counters_.durations[i].load(std::memory_order_relaxed);
  }
  s.duration_sum = nanoseconds(counters_.durationSumNs.load(std::memory_order_relaxed));
  return s;
}

void Variant::SetStreamInfo(const transport::stream::Context& context) {
  namespace enc = encoding;
  std::unique_lock lock(lock_);
  std::string codecs;
  auto add = [&](std::string_view c) {
    if (!codecs.empty()) codecs += ',';
    codecs += c;
  };
  for (const auto& el : context.Elements) {
    if (!el || !el->Encoder) continue;
    const transport::stream::Codec codec = el->GetCodec();
    if (codec == transport::stream::Codec::kH264) {
      // The avc1 string carries the profile, constraints and level of the stream's SPS.
      const auto& h264 = static_cast<const enc::h264::VideoH264&>(*el->Encoder);
      add(fmt::format("avc1.{:02x}{:02x}{:02x}", h264.ProfileIDC, h264.ConstraintFlags, h264.LevelIDC));
    } else if (const std::string_view c = enc::Info(codec).rfc6381; !c.empty()) {
      add(c);
    }
    if (const transport::stream::VideoEncoder* video = el->Video()) {
      auto [w, h] = video->GetResolution();
      info_.ResolutionH = w;
      info_.ResolutionV = h;
      // MPEG-2 video leaves the frame rate as it was.
      if (codec != transport::stream::Codec::kH262) setFramerate(*el);
    }
  }
  info_.Codecs = std::move(codecs);
}

void Variant::setFramerate(const transport::stream::Element& el) {
  // Before a second frame is seen the frame duration is 0; a rate is only known after that.
  const float rate = el.GetFramerate();
  if (el.Duration > 0 && std::isfinite(rate)) info_.Framerate = rate;
}

// Both values are MACs under the variant's own key over its path and the sequence number: the
// check binds the session id too, and the mask is derived from the check (not from the number
// alone), so a viewer who knows its own session id learns nothing about anybody else's mask.
uint32_t Variant::check(int64_t sequence, uint32_t session) const {
  uint8_t tail[1 + 8 + 4];
  tail[0] = 0;  // ends the path
  PutBigEndian(tail + 1, uint64_t(sequence), 8);
  PutBigEndian(tail + 9, session, 4);
  static constexpr uint8_t kTag[] = {'c'};
  return First32(nameKey_->Sum({kTag, pathBytes(), tail}));
}

uint32_t Variant::mask(int64_t sequence, uint32_t check_value) const {
  uint8_t tail[1 + 8 + 4];
  tail[0] = 0;
  PutBigEndian(tail + 1, uint64_t(sequence), 8);
  PutBigEndian(tail + 9, check_value, 4);
  static constexpr uint8_t kTag[] = {'m'};
  return First32(nameKey_->Sum({kTag, pathBytes(), tail}));
}

std::span<const uint8_t> Variant::pathBytes() const {
  return {reinterpret_cast<const uint8_t*>(path_.data()), path_.size()};
}

std::string Variant::MakeName(int64_t sequence, uint32_t session) const {
  if (sequence < 0) sequence = 0;
  if (std::optional<std::string> known = names_->Name(sequence, session)) return std::move(*known);
  const uint32_t c = check(sequence, session);
  std::string name = fmt::format("{}-{:08x}-{:08x}", sequence, c, session ^ mask(sequence, c));
  names_->Put(sequence, session, name);
  return name;
}

std::optional<Variant::SplitResult> Variant::SplitName(std::string_view name) const {
  size_t d1 = name.find('-');
  if (d1 == std::string_view::npos) return std::nullopt;
  size_t d2 = name.find('-', d1 + 1);
  if (d2 == std::string_view::npos) return std::nullopt;
  // A name made here lately needs no new check.
  if (std::optional<SplitResult> known = names_->Split(name)) return known;
  std::string_view f1 = name.substr(0, d1), f2 = name.substr(d1 + 1, d2 - d1 - 1), f3 = name.substr(d2 + 1);

  // Only numbers this variant can have issued: plain non-negative decimals.
  if (f1.empty() || f1.size() > 18) return std::nullopt;
  int64_t n = 0;
  auto [end, ec] = std::from_chars(f1.data(), f1.data() + f1.size(), n);
  if (ec != std::errc() || end != f1.data() + f1.size() || n < 0) return std::nullopt;
  uint32_t got = 0;
  if (!ParseHex32(f2, got)) return std::nullopt;

  uint32_t masked = 0;
  if (AllHex(f3)) {
    if (!ParseHex32(f3, masked)) masked = 0xFFFFFFFF;  // beyond 32 bits
  }
  const uint32_t session = masked ^ mask(n, got);
  // The check binds the session: a name altered in any field, or moved to another session, fails.
  uint8_t want[4], have[4];
  PutBigEndian(want, check(n, session), 4);
  PutBigEndian(have, got, 4);
  if (!base::ConstantTimeEqual(want, have)) return std::nullopt;
  return SplitResult{n, session};
}

std::optional<Variant::Found> Variant::GetSegment(std::string_view name) {
  std::optional<SplitResult> split = SplitName(name);
  if (!split) return std::nullopt;
  return GetSegment(*split);
}

std::optional<Variant::Found> Variant::GetSegment(const SplitResult& split) {
  std::shared_lock lock(lock_);
  if (split.sequence < sequence_) {
    Result<std::shared_ptr<segment::Sender>> f = storage_->Load(split.sequence);
    if (f.ok()) {
      counters_.served.fetch_add(1, std::memory_order_relaxed);
      return Found{std::move(*f), 0, std::nullopt};
    }
    // Not-found at the top: the archive does not list it (any more).
    if (f.error().Kind() == ErrorKind::kNotFound) return std::nullopt;
    return Found{nullptr, 0, f.error()};
  }
  const int64_t pos = split.sequence - sequence_;
  if (pos >= int64_t(segments_.size())) return std::nullopt;
  std::shared_ptr<segment::Segment> s = segments_[size_t(pos)];
  s->Acquire();  // before the lock goes, so a Clear cannot recycle its blocks
  counters_.served.fetch_add(1, std::memory_order_relaxed);
  return Found{std::move(s), split.session, std::nullopt};
}

bool Variant::IsValid() const {
  std::shared_lock lock(lock_);
  if (!lastAppendTime_) return false;
  const double since = std::chrono::duration<double>(clock_() - *lastAppendTime_).count();
  const double span =
      std::chrono::duration<double>(segmentDuration_()).count() * double(GetSegmentPlaylistCount());
  return since <= span;
}

bool Variant::IsLiveReady() const {
  std::shared_lock lock(lock_);
  return segments_.size() > 4 || sequence_ > 0;
}

int64_t Variant::SegmentCapacity() const {
  std::shared_lock lock(lock_);
  int64_t total = 0;
  for (const auto& s : segments_) total += s->Size;
  return total;
}

SegmentSMInto Variant::GetLastSegmentSMInfo() const {
  std::shared_lock lock(lock_);
  if (segments_.empty()) return {};
  return {segments_.back()->Sequence, segments_.back()->Size};
}

m3u8::ExtStreamInf Variant::Info() const {
  std::shared_lock lock(lock_);
  return info_;
}

int64_t Variant::Sequence() const {
  std::shared_lock lock(lock_);
  return sequence_;
}

size_t Variant::RingLength() const {
  std::shared_lock lock(lock_);
  return segments_.size();
}

size_t Variant::BusySegments() const {
  std::shared_lock lock(lock_);
  return busySegments_.size();
}

}  // namespace vexa::channel
