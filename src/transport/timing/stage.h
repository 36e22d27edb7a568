#pragma once
// The timing stage between a frame source and the receiver's sink. Every source of frames (the
// MPEG-TS demuxer; the RTP depacketizers and the HLS client, which feeds the demuxer) hands
// each access-unit boundary to a Stage, which
//  - repairs timestamps: a video checker learns how the stream clock drifts against the wall
//    clock and pulls implausible frames back by a correction added to every later timestamp;
//    an audio checker drops audio frames whose DTS step is implausible;
//  - replaces implausible frame durations by the average video frame step;
//  - holds output back until the next video key frame after a restart of the source;
//  - writes the frame to the current sink of the receiver's OutputWriter;
//  - paces the output to real time when asked (UseDelay: files, HLS): at every video key
//    frame, or, when the stream has no video, every kAudioPacingStep of audio;
//  - offers the hooks a replaying source needs (the MPEG-TS key-frame play buffer): checks
//    bypassed while it replays, the stream time that corresponds to now, the frame step.
//
// Threads and ownership: a source owns its stage and calls it only from the task that runs the
// source (the receiver's input task, or the play-buffer task while the input is failing and
// feeds nothing). The stage has no lock and allocates nothing per frame. Pacing blocks the
// calling task until the media time has passed, or until its stop token is signalled. The
// OutputWriter is the receiver's holder; it must outlive the stage.

#include <chrono>
#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "transport/stream/context.h"
#include "transport/stream/output_writer.h"
#include "transport/timing/pacer.h"
#include "transport/timing/segment_duration.h"
#include "transport/timing/timestamp_checker.h"

namespace vexa::transport::timing {

// How much audio an audio-only stream writes between two pacing points: audio frames are short
// (about 20 ms), and a wait per frame would cost more timer wake-ups than it buys smoothness.
inline constexpr std::chrono::nanoseconds kAudioPacingStep = std::chrono::milliseconds(100);

// The clocks and the segment length a stage works with; tests and tools give their own.
struct Options {
  // The channels' current segment length (empty: kDefaultSegmentDuration). It bounds plausible
  // frame durations and the video checker's jump detection.
  SegmentDurationSource segmentDuration;
  // Wall clock in 90 kHz ticks, for timestamp repair.
  VideoElementSync::Clock clock = NowTS;
  // Clock and timer of pacing.
  PacingClock* pacing = &SystemPacingClock();
};

class Stage {
 public:
  // What became of the complete unit handed over with Unit.
  struct Outcome {
    // It was decoded and given to the sink (or held back until a key frame). A unit that was
    // dropped, empty or without a duration is not.
    bool decoded = false;
    // It was decoded and is a video key frame.
    bool keyFrame = false;
  };

  // `name` prefixes the log lines (the receiver's name).
  Stage(std::string name, stream::OutputWriter& output, Options options = {});
  Stage(const Stage&) = delete;
  Stage& operator=(const Stage&) = delete;

  // The source emptied its element list (a new programme): per-element state starts afresh.
  void ElementsCleared();
  // The source built or extended its element list: the stage takes note, then hands the
  // context to the current sink. Call it where the sink must learn the new elements.
  void UpdateStreamContext(stream::Context& sc);

  // A new access unit of element `index` starts, with the source timestamps pts and dts (90 kHz);
  // the unit the element's encoder holds is complete. The stage corrects pts and dts in place
  // (they are what the element describes afterwards), decides whether the complete unit is
  // written, gives it its duration, decodes and writes it to the sink, paces, and then makes
  // the element describe the new unit. The caller clears the encoder afterwards.
  Outcome Unit(std::stop_token stop, stream::Context& sc, int index, int64_t& pts, int64_t& dts);

  // Nothing is written until the next video key frame (the source restarted mid-stream).
  void WaitForKeyFrame() { waitingForKeyFrame = true; }

  // ---- Hooks of a source that replays buffered units (the key-frame play buffer) ----
  // While on, every unit passes without timestamp checks.
  void SetReplaying(bool on) { replaying_ = on; }
  // The stream time that corresponds to now, before the stage's own correction is added back:
  // replayed timestamps rebased on it continue the live stream.
  int64_t ReplayBase() const;
  // The video checker's average frame step, for the group about to be replayed.
  void SetAverageFrameStep(int64_t ticks) { videoDtsElementSync.avgPacketTs = ticks; }

  const std::string& Name() const { return name_; }

  // Pace the output to real time (sources read faster than real time: files, HLS).
  bool UseDelay = false;
  // Offset added to every PTS and DTS (set by timestamp repair).
  int64_t tsCorrectionDelta = 0;
  // Units are not written until the next video key frame.
  bool waitingForKeyFrame = false;

  VideoElementSync videoDtsElementSync;
  AudionElementSync audioDtsElementSync;
  Pacer pacer;

 private:
  struct ElementState {
    // Media time written since the element's last pacing point.
    std::chrono::nanoseconds pending{0};
  };

  bool allowUnit(stream::Element& el, bool video, int64_t& pts, int64_t& dts);
  // Keeps a correction of the checker from taking video back behind what was written: a
  // corrected unit at or before the previous one is moved one frame step after it, and so is
  // everything later. Units the checker left alone keep the source's own timestamps.
  void keepRising(int64_t& pts, int64_t& dts, bool corrected);
  // Records a video timestamp repair of the given ticks (timeline event and counter) and
  // returns the duration as text.
  std::string reportVideoRepair(int64_t ticks);
  void pace(std::stop_token stop, int index, const stream::Element& el, bool video, bool key);

  std::string name_;
  stream::OutputWriter* output_;
  SegmentDurationSource segmentDuration_;
  VideoElementSync::Clock clock_;
  bool replaying_ = false;
  // The last video DTS keepRising passed; unset before the first.
  std::optional<int64_t> lastVideoDts_;
  // Set by allowUnit when the checker corrected the unit it passed.
  bool corrected_ = false;
  // By element index; sized when the element list changes, never per unit.
  std::vector<ElementState> elements_;
  // The element whose units pace an audio-only stream; -1 when the stream has video (video key
  // frames pace it) or no audio.
  int audioPacer_ = -1;
};

}  // namespace vexa::transport::timing
