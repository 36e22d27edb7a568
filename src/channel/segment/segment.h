#pragma once
// Segment: one HLS segment held in memory, in a chain of pool blocks, with its metadata and a
// reader count that keeps the blocks from being recycled while a copy-out is in progress.
//
// Ownership and threads: segments are shared through std::shared_ptr (the variant's ring, the
// senders handed to viewers, the archive). One task writes a segment (the segmenter, on the
// receiver's input task) before it becomes visible to readers; afterwards any number of
// threads may copy it out at once. A reader takes its reference (Acquire, or the one WriteTo
// takes for its own duration) while the lock under which it found the segment is still held,
// so that a Clear under that lock cannot recycle blocks it is about to read.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <span>

#include "channel/segment/block_pool.h"
#include "channel/segment/sender.h"

namespace vexa::channel::segment {

class Segment : public Sender {
 public:
  explicit Segment(BlockPool& pool = BlockPool::Global()) : pool_(&pool) {}
  ~Segment() override;
  Segment(const Segment&) = delete;
  Segment& operator=(const Segment&) = delete;

  int64_t Sequence = 0;                             // media sequence number
  int64_t Bitrate = 0;                              // bits per second
  std::chrono::system_clock::time_point StartTime;  // wall-clock time of the first frame
  std::chrono::nanoseconds Duration{0};             // sum of the frame durations cut into it
  int64_t Size = 0;                                 // bytes written

  // Appends bytes; the count is always the whole input and there is never an error.
  IoResult Write(std::span<const uint8_t> data);

  // Copies the whole body, one call per block. A completed copy ends with an end-of-input
  // error (ErrorKind::kEof); a failed write ends it with the count before that write and the
  // writer's error.
  IoResult WriteTo(Writer& writer) override;
  // The same, flushing the writer after every successful write.
  IoResult WriteBufferTo(BufferedWriter& writer) override;

  // The blocks themselves, one piece per block, without copying. The caller holds a hand-out
  // reference (or otherwise keeps the segment from being cleared) while reading.
  std::unique_ptr<BodyReader> NewReader() override;

  // Marks the body complete: the chunked-body end is stored after it when the last block has
  // room for it (see Piece). Called once, before the segment is shared; Write must not follow.
  void Seal();

  // Takes the hand-out reference for a sender given to a viewer; Close drops it.
  void Acquire();
  // Drops the hand-out reference taken by Acquire. Always succeeds.
  Status Close() override;

  // Returns the blocks to the pool unless a copy-out is in progress (then false, nothing
  // changed). Metadata other than Size is kept.
  bool Clear();
  // True while a copy-out or a hand-out is in progress.
  bool Busy() const;
  uint64_t Readers() const { return ref_counter_.load(std::memory_order_acquire); }

  int64_t ContentLength() const override { return Size; }
  std::chrono::system_clock::time_point GetStartTime() const override { return StartTime; }

  // The chain, for inspection (tests, zero-copy senders holding a reference).
  const Block* FirstBlock() const { return first_block_; }

 private:
  template <class W>
  IoResult copyOut(W& writer);

  BlockPool* pool_;
  Block* first_block_ = nullptr;
  Block* last_block_ = nullptr;
  std::atomic<uint64_t> ref_counter_{0};
  bool endStored_ = false;  // set by Seal before the segment is shared
};

}  // namespace vexa::channel::segment
