#pragma once
// The key-frame play buffer. While a live source delivers, the demuxer keeps copies of the video
// and table packets of the last complete group of pictures. When the source fails, the receiver
// starts a task that replays that group in a loop with fresh timestamps (audio disabled), so
// the channel keeps producing segments - a frozen, looping picture - until data arrives again.
//
// Threads: collection, Start, Stop and IsRunning are called by the receiver's input task only.
// The replay task (a jthread owned here, joined by Stop and by the destructor) runs the
// demuxer's packet step through the host callbacks while the input task feeds nothing (it stops
// the task, and waits for it, before it feeds the next data). Nothing is collected while the
// task runs, so it reads the last group of pictures in place.

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <functional>
#include <initializer_list>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

namespace vexa::transport::mpegts {

inline constexpr size_t kPlayBufferMaxPackets = 80000;
// A list's storage is allocated (and kept) for at least this many packets and PES timestamps,
// and grows by an eighth, at least by as many.
inline constexpr size_t kPlayBufferMinPackets = 1024;
inline constexpr size_t kPlayBufferMinStamps = 64;

// Rewrites the PES header that a 188-byte packet starts: (pts + base) and (dts + base), modulo
// 2^33, when the packet starts a complete PES header with a PTS; anything else is left untouched.
void updateHeader(uint8_t* packet, int64_t pts, int64_t dts, int64_t base);

// A copy of one transport packet with the timestamps of the PES header it carries (0 if none):
// the expanded form of one entry of a packet list.
struct bufferPacket {
  std::array<uint8_t, 188> data{};
  int64_t pts = 0;
  int64_t dts = 0;
  int64_t prevPts = 0;  // of the previous PES header of the same stream
  int64_t prevDts = 0;
  bool video = false;  // table packets are not video

  void updateHeader(int64_t base) { mpegts::updateHeader(data.data(), pts, dts, base); }
};

// Packet records in a memory mapping of their own: storage that is given back leaves the process
// at once (the allocator would keep it resident), and growing moves pages instead of bytes.
template <typename T>
class mappedRecords {
 public:
  mappedRecords() = default;
  mappedRecords(const mappedRecords& o) { *this = o; }
  mappedRecords& operator=(const mappedRecords& o) {
    if (this != &o) {
      clear();
      remap(o.size_);
      append(o.data_, o.size_);
    }
    return *this;
  }
  mappedRecords(mappedRecords&& o) noexcept { swap(o); }
  mappedRecords& operator=(mappedRecords&& o) noexcept {
    swap(o);
    return *this;
  }
  ~mappedRecords();
  void swap(mappedRecords& o) noexcept {
    std::swap(data_, o.data_);
    std::swap(size_, o.size_);
    std::swap(capacity_, o.capacity_);
    std::swap(bytes_, o.bytes_);
  }

  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  size_t capacity() const { return capacity_; }
  const T* data() const { return data_; }
  const T& operator[](size_t i) const { return data_[i]; }
  const T* begin() const { return data_; }
  const T* end() const { return data_ + size_; }

  // A new element at the end (its bytes are whatever the storage held).
  T& emplace_back() {
    if (size_ == capacity_) remap(size_ + 1);
    return data_[size_++];
  }
  void append(const T* from, size_t n) {
    if (size_ + n > capacity_) remap(size_ + n);
    if (n > 0) std::memcpy(static_cast<void*>(data_ + size_), from, n * sizeof(T));
    size_ += n;
  }
  void reserve(size_t n) {
    if (n > capacity_) remap(n);
  }
  void resize(size_t n) { size_ = std::min(n, size_); }  // shrinks only
  void clear() { size_ = 0; }
  // Storage for exactly max(n, size()) elements, in whole pages.
  void remap(size_t n);

 private:
  T* data_ = nullptr;
  size_t size_ = 0;
  size_t capacity_ = 0;
  size_t bytes_ = 0;  // of the mapping
};

// An ordered list of collected packets, kept compactly: the packets side by side (189 bytes
// each), and the PES timestamps only for the few packets that start a PES header, in a side list
// ordered by packet position.
class bufferPackets {
 public:
  struct record {
    std::array<uint8_t, 188> data;
    bool video;
  };
  struct stamp {
    uint32_t index;  // of the packet in the list
    int64_t pts;
    int64_t dts;
    int64_t prevPts;
    int64_t prevDts;
  };

  bufferPackets() = default;
  bufferPackets(std::initializer_list<bufferPacket> packets) {
    for (const auto& p : packets) push_back(p);
  }

  size_t size() const { return records_.size(); }
  bool empty() const { return records_.empty(); }
  const mappedRecords<record>& records() const { return records_; }
  const std::vector<stamp>& stamps() const { return stamps_; }
  // Packet i with its timestamps.
  bufferPacket operator[](size_t i) const;
  bufferPacket front() const { return (*this)[0]; }
  bufferPacket back() const { return (*this)[size() - 1]; }

  void push_back(const uint8_t* packet, bool video);
  // Appends a packet with its timestamps (recorded when any of them is set).
  void push_back(const bufferPacket& p);
  // Records the PES timestamps of the packet appended last.
  void setTimestamps(int64_t pts, int64_t dts, int64_t prevPts, int64_t prevDts);
  void clear() {
    records_.clear();
    stamps_.clear();
  }
  // Bytes allocated for the list.
  size_t HeldBytes() const {
    return records_.capacity() * sizeof(record) + stamps_.capacity() * sizeof(stamp);
  }

 private:
  friend class PlayBuffer;
  mappedRecords<record> records_;
  std::vector<stamp> stamps_;
};
static_assert(sizeof(bufferPackets::record) == 189);

// One group of about 100 ms of video: packets [begin, end) of the grouped list.
struct bufferPacketsGrouped {
  int64_t durationTs = 0;   // video time the group covers
  int64_t avgPacketTs = 0;  // average frame step in the group
  size_t begin = 0;
  size_t end = 0;
  size_t size() const { return end - begin; }
};

// The groups of a packet list. The packets themselves stay in the list; only their timestamps,
// rebased, are held here.
struct GroupedPlayBuffer {
  std::vector<bufferPacketsGrouped> groups;
  std::vector<bufferPackets::stamp> stamps;  // rebased, ordered by packet position
  int64_t durationTs = 0;
  int64_t durationNs = 0;

  // Packet i of `packets` (the grouped list) with its rebased timestamps.
  bufferPacket packet(const bufferPackets& packets, size_t i) const;
};

// Cuts a group of pictures into groups of about 100 ms of video each, with the timestamps
// rebased to start near 0. The input is not changed.
GroupedPlayBuffer groupPlayVideoBufferPackets(const bufferPackets& packets, const std::string& name = "");

// What the replay task needs from its demuxer.
struct PlayBufferHost {
  // Before each pass: disable every non-video element, clear every encoder, and let every
  // element's next PES header through without timestamp checks.
  std::function<void()> prepare;
  // The stream time that corresponds to now, before the demuxer's own correction is added back.
  std::function<int64_t()> base;
  // Sets the video checker's average frame step for the group about to play.
  std::function<void(int64_t)> set_avg_packet_ts;
  // Runs the demuxer's packet step on one 188-byte packet.
  std::function<void(const uint8_t*)> packet;
  // Restarts the demuxer so that the live source resumes at its next key frame.
  std::function<void()> restart;
  // Told true just before the task starts and false once it has been stopped: while it runs,
  // the demuxer's timing stage lets every frame pass unchecked.
  std::function<void(bool)> running;
};

class PlayBuffer {
 public:
  PlayBuffer(std::string name, PlayBufferHost host);
  // Ends a running task without restarting the demuxer.
  ~PlayBuffer();
  PlayBuffer(const PlayBuffer&) = delete;
  PlayBuffer& operator=(const PlayBuffer&) = delete;

  // Collection, while the task does not run. Returns whether the packet was collected; only
  // then may its timestamps be recorded.
  bool addPlayBufferPacket(const uint8_t* packet, bool video);
  // Records the timestamps of the PES header that the packet collected last starts.
  void setPlayBufferTimestamps(int64_t pts, int64_t dts, int64_t prevPts, int64_t prevDts);
  // A video key frame was written: the packets before its PES start become the last complete
  // group of pictures. The collecting list keeps the rest; it reuses the storage of the group
  // that is replaced.
  void swapPlayBufferPackets();

  // Starts the replay task for the receiver's run; returns at once. Does nothing when it runs
  // already or nothing has been collected.
  void Start(std::stop_token ctx);
  // Stops the task and waits until it has ended.
  void Stop();
  bool IsRunning() const { return running_.load(std::memory_order_acquire); }

  void SetName(std::string name) { name_ = std::move(name); }
  const bufferPackets& playBufferPackets() const { return play_; }
  const bufferPackets& backPlayBufferPackets() const { return back_; }
  // Bytes allocated for both lists.
  size_t HeldBytes() const { return play_.HeldBytes() + back_.HeldBytes(); }

 private:
  // `self` is the task's own stop token: the owner is going away (no restart then).
  void Run(std::stop_token self, std::stop_token ctx, GroupedPlayBuffer grouped);
  void Join();
  // After a cut: keeps the lists' storage near what the last groups of pictures needed.
  void fitStorage();

  std::string name_;
  PlayBufferHost host_;
  bufferPackets play_;  // the last complete group of pictures
  bufferPackets back_;  // packets collected since its end
  // Packets and stamps of the last few groups of pictures, newest first.
  std::array<size_t, 4> recentPackets_{};
  std::array<size_t, 4> recentStamps_{};

  std::atomic<bool> running_{false};
  std::mutex mu_;
  std::condition_variable_any cv_;
  bool stop_requested_ = false;  // guarded by mu_
  std::jthread task_;
};

}  // namespace vexa::transport::mpegts
