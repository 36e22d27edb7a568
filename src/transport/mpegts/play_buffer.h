#pragma once
// The key-frame play buffer. While a live source delivers, the demuxer keeps copies of the video
// and table packets of the last complete group of pictures. When the source fails, the receiver
// starts a task that replays that group in a loop with fresh timestamps (audio disabled), so
// the channel keeps producing segments - a frozen, looping picture - until data arrives again.
//
// Threads: collection, Start, Stop and IsRunning are called by the receiver's input task only.
// The replay task (a jthread owned here, joined by Stop and by the destructor) runs the
// demuxer's packet step through the host callbacks while the input task feeds nothing (it stops
// the task, and waits for it, before it feeds the next data).

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

namespace vexa::transport::mpegts {

inline constexpr size_t kPlayBufferMaxPackets = 80000;
// Collected packets are allocated this many at a time and reused.
inline constexpr size_t kSlabPackets = 2048;

// A copy of one transport packet with the timestamps of the PES header it carries (0 if none).
struct bufferPacket {
  std::array<uint8_t, 188> data{};
  int64_t pts = 0;
  int64_t dts = 0;
  int64_t prevPts = 0;  // of the previous PES header of the same stream
  int64_t prevDts = 0;
  bool video = false;  // table packets are not video

  // Writes (pts + base) and (dts + base), modulo 2^33, into the packet's PES header when it
  // starts a complete PES header with a PTS; anything else is left untouched.
  void updateHeader(int64_t base);
};

using bufferPackets = std::vector<std::shared_ptr<bufferPacket>>;

struct bufferPacketsGrouped {
  int64_t durationTs = 0;   // video time the group covers
  int64_t avgPacketTs = 0;  // average frame step in the group
  std::vector<bufferPacket> data;
};

struct GroupedPlayBuffer {
  std::vector<bufferPacketsGrouped> groups;
  int64_t durationTs = 0;
  int64_t durationNs = 0;
};

// Cuts a group of pictures into groups of about 100 ms of video each, with the timestamps
// rebased to start near 0. The packets are copied; the input is not changed.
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

  // Collection, while the task does not run. Returns the copy (to record timestamps in), or
  // nullptr when nothing was collected.
  std::shared_ptr<bufferPacket> addPlayBufferPacket(const uint8_t* packet, bool video);
  // A video key frame was written: the packets before its PES start become the last complete
  // group of pictures.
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

 private:
  // `self` is the task's own stop token: the owner is going away (no restart then).
  void Run(std::stop_token self, std::stop_token ctx, GroupedPlayBuffer grouped);
  void Join();

  std::string name_;
  PlayBufferHost host_;
  bufferPackets play_;  // the last complete group of pictures
  bufferPackets back_;  // packets collected since its end
  bufferPackets free_;  // packets of replaced groups, for reuse

  std::atomic<bool> running_{false};
  std::mutex mu_;
  std::condition_variable_any cv_;
  bool stop_requested_ = false;  // guarded by mu_
  std::jthread task_;
};

}  // namespace vexa::transport::mpegts
