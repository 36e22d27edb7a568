#include "transport/mpegts/play_buffer.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <limits>
#include <new>
#include <type_traits>

#include "base/log.h"
#include "transport/timing/timestamp_checker.h"

namespace vexa::transport::mpegts {

using timing::TicksToNs;

namespace {

constexpr int64_t kTimestampMask = (int64_t{1} << 33) - 1;

void WriteTimestamp(uint8_t* p, uint8_t prefix, int64_t ts) {
  const auto v = static_cast<uint64_t>(ts) & static_cast<uint64_t>(kTimestampMask);
  p[0] = static_cast<uint8_t>(prefix | ((v >> 29) & 0x0E) | 0x01);
  p[1] = static_cast<uint8_t>(v >> 22);
  p[2] = static_cast<uint8_t>(((v >> 14) & 0xFE) | 0x01);
  p[3] = static_cast<uint8_t>(v >> 7);
  p[4] = static_cast<uint8_t>(((v << 1) & 0xFE) | 0x01);
}

bool IsESStreamID(uint8_t id) {
  switch (id) {
    case 0xBC:
    case 0xBE:
    case 0xBF:
    case 0xF0:
    case 0xF1:
    case 0xF2:
    case 0xF8:
    case 0xFF: return false;
    default: return true;
  }
}

int64_t RebaseValue(int64_t v, int64_t a) {
  const int64_t r = v - a;
  return r == 0 ? 1 : r;
}

// Growth of a list whose storage is full: an eighth more, at least `min_step` elements.
template <typename List>
void Grow(List& v, size_t min_step) {
  if (v.size() < v.capacity()) return;
  v.reserve(v.capacity() + std::max(min_step, v.capacity() / 8));
}

template <typename T>
void Refit(std::vector<T>& v, size_t n) {
  std::vector<T> fresh;
  fresh.reserve(n);
  fresh.insert(fresh.end(), v.begin(), v.end());
  v.swap(fresh);
}

template <typename T>
void Refit(mappedRecords<T>& v, size_t n) {
  v.remap(n);
}

// Storage for `need` elements (keeping the content, and never less than `floor`) when the list
// has less than that, or more than twice that; `shrink_only` leaves a smaller storage alone.
template <typename List>
void Fit(List& v, size_t need, size_t floor, bool shrink_only) {
  need = std::max({need, floor, v.size()});
  const size_t cap = v.capacity();
  if (cap > 2 * need || (!shrink_only && cap < need)) Refit(v, need);
}

}  // namespace

#ifdef MADV_POPULATE_WRITE
constexpr int kPopulateWrite = MADV_POPULATE_WRITE;
#else
constexpr int kPopulateWrite = 23;  // Linux 5.14
#endif

template <typename T>
mappedRecords<T>::~mappedRecords() {
  if (data_ != nullptr) ::munmap(data_, bytes_);
}

template <typename T>
void mappedRecords<T>::remap(size_t n) {
  static_assert(std::is_trivially_copyable_v<T>);
  static const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
  n = std::max(n, size_);
  const size_t bytes = (n * sizeof(T) + page - 1) / page * page;
  if (bytes == bytes_) return;
  void* p = nullptr;
  if (bytes == 0) {
    ::munmap(data_, bytes_);
  } else if (data_ == nullptr) {
    p = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  } else {
    p = ::mremap(data_, bytes_, bytes, MREMAP_MAYMOVE);
  }
  if (p == MAP_FAILED) throw std::bad_alloc();
  if (bytes > bytes_) {
    // The pages the list grows into are faulted in now, in one call, instead of one fault per
    // page as packets arrive. A kernel without the advice faults them as before.
    (void)::madvise(static_cast<char*>(p) + bytes_, bytes - bytes_, kPopulateWrite);
  }
  data_ = static_cast<T*>(p);
  bytes_ = bytes;
  capacity_ = bytes / sizeof(T);
}

template class mappedRecords<bufferPackets::record>;

void updateHeader(uint8_t* d, int64_t pts, int64_t dts, int64_t base) {
  constexpr size_t kSize = 188;
  const bool payload = (d[3] & 0x10) != 0;
  const bool tei = (d[1] & 0x80) != 0;
  const bool pusi = (d[1] & 0x40) != 0;
  if (!payload || tei || !pusi) return;
  size_t offset = 4;
  if ((d[3] & 0x20) != 0) offset = 5 + static_cast<size_t>(d[4]);
  if (offset >= kSize) return;
  uint8_t* h = d + offset;
  const size_t n = kSize - offset;
  if (n < 9 || n < 9 + static_cast<size_t>(h[8])) return;
  if (h[0] != 0 || h[1] != 0 || h[2] != 1 || !IsESStreamID(h[3])) return;
  if ((h[7] & 0x80) == 0) return;
  const size_t header_len = 9 + static_cast<size_t>(h[8]);
  const bool has_dts = (h[7] & 0x40) != 0;
  // Never write past the header the packet announces (malformed input must not grow it).
  if (header_len < (has_dts ? 19u : 14u)) return;
  WriteTimestamp(h + 9, has_dts ? 0x30 : 0x20, pts + base);
  if (has_dts) WriteTimestamp(h + 14, 0x10, dts + base);
}

namespace {

// Packet i of `records` with the timestamps `stamps` holds for it.
bufferPacket Expand(const mappedRecords<bufferPackets::record>& records,
                    const std::vector<bufferPackets::stamp>& stamps, size_t i) {
  bufferPacket p;
  p.data = records[i].data;
  p.video = records[i].video;
  const auto it = std::lower_bound(stamps.begin(), stamps.end(), i,
                                   [](const bufferPackets::stamp& s, size_t at) { return s.index < at; });
  if (it != stamps.end() && it->index == i) {
    p.pts = it->pts;
    p.dts = it->dts;
    p.prevPts = it->prevPts;
    p.prevDts = it->prevDts;
  }
  return p;
}

}  // namespace

bufferPacket bufferPackets::operator[](size_t i) const {
  return Expand(records_, stamps_, i);
}

void bufferPackets::push_back(const uint8_t* packet, bool video) {
  Grow(records_, kPlayBufferMinPackets);
  auto& r = records_.emplace_back();
  std::memcpy(r.data.data(), packet, r.data.size());
  r.video = video;
}

void bufferPackets::push_back(const bufferPacket& p) {
  push_back(p.data.data(), p.video);
  if (p.pts != 0 || p.dts != 0 || p.prevPts != 0 || p.prevDts != 0)
    setTimestamps(p.pts, p.dts, p.prevPts, p.prevDts);
}

void bufferPackets::setTimestamps(int64_t pts, int64_t dts, int64_t prevPts, int64_t prevDts) {
  if (records_.empty()) return;
  const auto index = static_cast<uint32_t>(records_.size() - 1);
  if (!stamps_.empty() && stamps_.back().index == index) {
    stamps_.back() = stamp{index, pts, dts, prevPts, prevDts};
    return;
  }
  Grow(stamps_, kPlayBufferMinStamps);
  stamps_.push_back(stamp{index, pts, dts, prevPts, prevDts});
}

bufferPacket GroupedPlayBuffer::packet(const bufferPackets& packets, size_t i) const {
  return Expand(packets.records(), stamps, i);
}

GroupedPlayBuffer groupPlayVideoBufferPackets(const bufferPackets& packets, const std::string& name) {
  (void)name;
  GroupedPlayBuffer out;
  if (packets.size() < 2) return out;
  const auto& records = packets.records();
  // Only packets with a stamp carry timestamps; the others count as all zero.
  int64_t a = std::numeric_limits<int64_t>::max();
  int64_t total = 0;
  bool any_video = false;
  for (const auto& s : packets.stamps()) {
    if (!records[s.index].video || s.pts <= 0) continue;
    any_video = true;
    a = std::min(a, s.prevPts);
    if (s.dts > 0) total += s.dts - s.prevDts;
  }
  if (!any_video) return out;

  out.stamps.reserve(packets.stamps().size());
  out.groups.emplace_back();
  int64_t sum = 0;
  int64_t frames = 0;
  const auto& stamps = packets.stamps();
  size_t next = 0;  // the first stamp not yet walked
  for (size_t i = 0; i < records.size(); ++i) {
    if (next < stamps.size() && stamps[next].index == i) {
      bufferPackets::stamp s = stamps[next++];
      if (records[i].video && s.dts > 0) {
        sum += s.dts - s.prevDts;
        frames += 1;
      }
      if (s.dts > 0 && s.pts > 0) {
        s.pts = RebaseValue(s.pts, a);
        s.dts = RebaseValue(s.dts, a);
        s.prevPts = RebaseValue(s.prevPts, a);
        s.prevDts = RebaseValue(s.prevDts, a);
      }
      out.stamps.push_back(s);
    }
    out.groups.back().end = i + 1;
    if (sum > 9000) {
      out.groups.back().durationTs = sum;
      out.groups.back().avgPacketTs = sum / frames;
      out.groups.push_back(bufferPacketsGrouped{.begin = i + 1, .end = i + 1});
      sum = 0;
      frames = 0;
    }
  }
  auto& last = out.groups.back();
  if (last.durationTs != 0) log::Printf("ERROR: Lst Group durationTs != 0");
  last.durationTs = sum;
  last.avgPacketTs = frames > 0 ? sum / frames : 0;
  if (last.durationTs == 0 && out.groups.size() >= 2) {
    auto& prev = out.groups[out.groups.size() - 2];
    prev.end = last.end;
    out.groups.pop_back();
  }
  int64_t group_sum = 0;
  for (const auto& g : out.groups) group_sum += g.durationTs;
  if (group_sum != total) log::Printf("ERROR: Full durationTs != Group durationTs");
  out.durationTs = total;
  out.durationNs = TicksToNs(total);
  return out;
}

PlayBuffer::PlayBuffer(std::string name, PlayBufferHost host)
    : name_(std::move(name)), host_(std::move(host)) {}

PlayBuffer::~PlayBuffer() {
  // The task ends without restarting the demuxer; the wait below sees the stop at once.
  task_.request_stop();
  Join();
}

bool PlayBuffer::addPlayBufferPacket(const uint8_t* packet, bool video) {
  if (IsRunning()) return false;
  back_.push_back(packet, video);
  if (back_.size() > kPlayBufferMaxPackets) {
    // No key frame for a long time: bound the memory, keep the previous group of pictures.
    log::Printf("[{}] WARNING: Play buffer overflow. Cleaning...", name_);
    back_ = bufferPackets();
    return false;
  }
  return true;
}

void PlayBuffer::setPlayBufferTimestamps(int64_t pts, int64_t dts, int64_t prevPts, int64_t prevDts) {
  if (IsRunning()) return;
  back_.setTimestamps(pts, dts, prevPts, prevDts);
}

void PlayBuffer::swapPlayBufferPackets() {
  if (IsRunning() || back_.empty()) return;
  // The last video packet that carries a DTS, before the last packet: only stamped packets can.
  const size_t last = back_.size() - 1;
  for (size_t k = back_.stamps_.size(); k-- > 0;) {
    const auto& s = back_.stamps_[k];
    if (s.index >= last || !back_.records_[s.index].video || s.dts == 0) continue;
    const size_t cut = s.index;
    // The collected packets become the group; the packets from the cut on move into the storage
    // of the group that is replaced, so that collecting allocates nothing once warmed up.
    std::swap(play_, back_);
    back_.clear();
    back_.records_.append(play_.records_.data() + cut, play_.size() - cut);
    for (size_t j = k; j < play_.stamps_.size(); ++j) {
      auto moved = play_.stamps_[j];
      moved.index -= static_cast<uint32_t>(cut);
      back_.stamps_.push_back(moved);
    }
    play_.records_.resize(cut);
    play_.stamps_.resize(k);
    fitStorage();
    return;
  }
  log::Printf("No video KF begin packet found");
}

void PlayBuffer::fitStorage() {
  std::copy_backward(recentPackets_.begin(), recentPackets_.end() - 1, recentPackets_.end());
  std::copy_backward(recentStamps_.begin(), recentStamps_.end() - 1, recentStamps_.end());
  recentPackets_[0] = play_.size();
  recentStamps_[0] = play_.stamps_.size();
  // The next group is expected to be about as large as the largest of the last ones; the
  // collecting list holds it with the key frame it starts with, and a sixteenth to spare.
  const size_t max_packets = *std::max_element(recentPackets_.begin(), recentPackets_.end());
  const size_t max_stamps = *std::max_element(recentStamps_.begin(), recentStamps_.end());
  const size_t need_packets = max_packets + max_packets / 16 + back_.size();
  const size_t need_stamps = max_stamps + max_stamps / 16 + back_.stamps_.size() + 1;
  Fit(back_.records_, need_packets, kPlayBufferMinPackets, false);
  Fit(back_.stamps_, need_stamps, kPlayBufferMinStamps, false);
  // The complete group does not grow; its storage serves the collecting list after the next
  // cut, so only storage far beyond that need is given back.
  Fit(play_.records_, need_packets, kPlayBufferMinPackets, true);
  Fit(play_.stamps_, need_stamps, kPlayBufferMinStamps, true);
}

void PlayBuffer::Start(std::stop_token ctx) {
  if (IsRunning() || play_.empty()) return;
  GroupedPlayBuffer grouped = groupPlayVideoBufferPackets(play_, name_);
  if (grouped.durationTs <= 0) {
    log::Printf("[{}] Play KeyFrame Buffer: video stream not found", name_);
    return;
  }
  Join();  // a task that ended on cancellation is still joinable
  {
    std::lock_guard lock(mu_);
    stop_requested_ = false;
  }
  running_.store(true, std::memory_order_release);
  if (host_.running) host_.running(true);
  task_ = std::jthread(
      [this, ctx, g = std::move(grouped)](std::stop_token self) mutable { Run(self, ctx, std::move(g)); });
}

void PlayBuffer::Stop() {
  if (!IsRunning()) return;
  {
    std::lock_guard lock(mu_);
    stop_requested_ = true;
  }
  cv_.notify_all();
  Join();
  running_.store(false, std::memory_order_release);
  if (host_.running) host_.running(false);
}

void PlayBuffer::Join() {
  if (task_.joinable()) task_.join();
}

void PlayBuffer::Run(std::stop_token self, std::stop_token ctx, GroupedPlayBuffer grouped) {
  using namespace std::chrono_literals;
  log::Printf("[{}] Starting KeyFrame Buffer", name_);
  bool played = false;
  bool first_wait = true;
  // Wakes the wait below when the receiver's run is cancelled.
  std::stop_callback on_cancel(ctx, [this] {
    std::lock_guard lock(mu_);
    cv_.notify_all();
  });
  int64_t base = 0;
  for (;;) {
    for (size_t k = 0; k < grouped.groups.size(); ++k) {
      const auto& group = grouped.groups[k];
      std::chrono::nanoseconds wait(TicksToNs(group.durationTs));
      if (first_wait) wait += 2s;
      first_wait = false;
      if (wait < 0ns) wait = 1ms;
      bool stop = false;
      {
        std::unique_lock lock(mu_);
        cv_.wait_for(lock, self, wait, [&] { return stop_requested_ || ctx.stop_requested(); });
        stop = stop_requested_;
      }
      if (ctx.stop_requested() || self.stop_requested()) {
        log::Printf("[{}] Canceled plaing KeyFrame", name_);
        return;
      }
      if (stop) {
        log::Printf("[{}] Stop plaing KeyFrame", name_);
        if (played && host_.restart) host_.restart();
        return;
      }
      if (k == 0) {
        if (host_.prepare) host_.prepare();
        if (!played) {
          log::Printf("[{}] Play KeyFrame Buffer", name_);
          played = true;
        }
        base = host_.base ? host_.base() : 0;
      }
      if (host_.set_avg_packet_ts) host_.set_avg_packet_ts(group.avgPacketTs);
      // The packets are read from the group of pictures itself: nothing is collected while the
      // task runs. Each one is rewritten in a copy.
      const auto& records = play_.records();
      const auto& stamps = grouped.stamps;
      size_t s = static_cast<size_t>(
          std::lower_bound(stamps.begin(), stamps.end(), group.begin,
                           [](const bufferPackets::stamp& st, size_t at) { return st.index < at; }) -
          stamps.begin());
      for (size_t i = group.begin; i < group.end; ++i) {
        std::array<uint8_t, 188> p = records[i].data;
        int64_t pts = 0;
        int64_t dts = 0;
        if (s < stamps.size() && stamps[s].index == i) {
          pts = stamps[s].pts;
          dts = stamps[s].dts;
          ++s;
        }
        updateHeader(p.data(), pts, dts, base);
        if (host_.packet) host_.packet(p.data());
      }
    }
  }
}

}  // namespace vexa::transport::mpegts
