#include "transport/mpegts/play_buffer.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <limits>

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

}  // namespace

void bufferPacket::updateHeader(int64_t base) {
  const uint8_t* d = data.data();
  const bool payload = (d[3] & 0x10) != 0;
  const bool tei = (d[1] & 0x80) != 0;
  const bool pusi = (d[1] & 0x40) != 0;
  if (!payload || tei || !pusi) return;
  size_t offset = 4;
  if ((d[3] & 0x20) != 0) offset = 5 + static_cast<size_t>(d[4]);
  if (offset >= data.size()) return;
  uint8_t* h = data.data() + offset;
  const size_t n = data.size() - offset;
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

GroupedPlayBuffer groupPlayVideoBufferPackets(const bufferPackets& packets, const std::string& name) {
  (void)name;
  GroupedPlayBuffer out;
  if (packets.size() < 2) return out;
  int64_t a = std::numeric_limits<int64_t>::max();
  int64_t total = 0;
  bool any_video = false;
  for (const auto& p : packets) {
    if (!p->video || p->pts <= 0) continue;
    any_video = true;
    a = std::min(a, p->prevPts);
    if (p->dts > 0) total += p->dts - p->prevDts;
  }
  if (!any_video) return out;

  out.groups.emplace_back();
  int64_t sum = 0;
  int64_t frames = 0;
  for (const auto& src : packets) {
    bufferPacket p = *src;
    if (p.video && p.dts > 0) {
      sum += p.dts - p.prevDts;
      frames += 1;
    }
    if (p.dts > 0 && p.pts > 0) {
      p.pts = RebaseValue(p.pts, a);
      p.dts = RebaseValue(p.dts, a);
      p.prevPts = RebaseValue(p.prevPts, a);
      p.prevDts = RebaseValue(p.prevDts, a);
    }
    out.groups.back().data.push_back(p);
    if (sum > 9000) {
      out.groups.back().durationTs = sum;
      out.groups.back().avgPacketTs = sum / frames;
      out.groups.emplace_back();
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
    prev.data.insert(prev.data.end(), last.data.begin(), last.data.end());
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
    : name_(std::move(name)), host_(std::move(host)) {
  // Room for a few groups of pictures, so that collecting does not grow the lists later.
  back_.reserve(4 * kSlabPackets);
  play_.reserve(4 * kSlabPackets);
  free_.reserve(4 * kSlabPackets);
}

PlayBuffer::~PlayBuffer() {
  // The task ends without restarting the demuxer; the wait below sees the stop at once.
  task_.request_stop();
  Join();
}

std::shared_ptr<bufferPacket> PlayBuffer::addPlayBufferPacket(const uint8_t* packet, bool video) {
  if (IsRunning()) return nullptr;
  // Packets of the group that was replaced are reused, so that collecting allocates nothing once
  // the first groups of pictures have passed.
  if (free_.empty()) {
    // One allocation per slab; every packet of it shares the slab's ownership.
    auto slab = std::make_shared<bufferPacket[]>(kSlabPackets);
    for (size_t i = 0; i < kSlabPackets; ++i) free_.push_back(std::shared_ptr<bufferPacket>(slab, &slab[i]));
  }
  std::shared_ptr<bufferPacket> copy = std::move(free_.back());
  free_.pop_back();
  *copy = bufferPacket();
  std::memcpy(copy->data.data(), packet, copy->data.size());
  copy->video = video;
  back_.push_back(copy);
  if (back_.size() > kPlayBufferMaxPackets) {
    // No key frame for a long time: bound the memory, keep the previous group of pictures.
    log::Printf("[{}] WARNING: Play buffer overflow. Cleaning...", name_);
    back_ = bufferPackets();
    free_ = bufferPackets();
    return nullptr;
  }
  return copy;
}

void PlayBuffer::swapPlayBufferPackets() {
  if (IsRunning() || back_.empty()) return;
  for (size_t i = back_.size() - 1; i-- > 0;) {
    const auto& p = back_[i];
    if (p->video && p->dts != 0) {
      const auto cut = back_.begin() + static_cast<std::ptrdiff_t>(i);
      // The replaced group's packets are reused; the replay task works on copies of its own.
      for (auto& old : play_) free_.push_back(std::move(old));
      play_.clear();
      play_.insert(play_.end(), std::make_move_iterator(back_.begin()), std::make_move_iterator(cut));
      back_.erase(back_.begin(), cut);
      return;
    }
  }
  log::Printf("No video KF begin packet found");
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
      for (const auto& src : group.data) {
        bufferPacket p = src;
        p.updateHeader(base);
        if (host_.packet) host_.packet(p.data.data());
      }
    }
  }
}

}  // namespace vexa::transport::mpegts
