#include "channel/segment/segment.h"

#include <algorithm>
#include <cstring>
#include <type_traits>

#include "transport/http/chunked.h"

namespace vexa::channel::segment {

using transport::http::kChunkedBodyEnd;

namespace {

Error EofError() {
  return Error("EOF", ErrorKind::kEof);
}

}  // namespace

Segment::~Segment() {
  // No reader can be left: every reader holds a shared reference to this object.
  for (Block* block = first_block_; block != nullptr;) {
    Block* next = block->next;
    pool_->Put(block);
    block = next;
  }
}

IoResult Segment::Write(std::span<const uint8_t> data) {
  if (data.empty()) return {};
  if (last_block_ == nullptr) {
    first_block_ = last_block_ = pool_->Take();
  }
  size_t pos = 0;
  while (pos < data.size()) {
    if (last_block_->size == kBlockSize) {
      Block* block = pool_->Take();
      last_block_->next = block;
      last_block_ = block;
    }
    size_t n = std::min<size_t>(data.size() - pos, static_cast<size_t>(kBlockSize - last_block_->size));
    std::memcpy(last_block_->buffer.data() + last_block_->size, data.data() + pos, n);
    last_block_->size += static_cast<int64_t>(n);
    pos += n;
  }
  Size += static_cast<int64_t>(data.size());
  return {static_cast<int64_t>(data.size()), std::nullopt};
}

template <class W>
IoResult Segment::copyOut(W& writer) {
  ref_counter_.fetch_add(1, std::memory_order_acq_rel);
  struct Release {
    std::atomic<uint64_t>& counter;
    ~Release() { counter.fetch_sub(1, std::memory_order_acq_rel); }
  } release{ref_counter_};

  int64_t total = 0;
  const Block* block = first_block_;
  int64_t offset = 0;
  while (true) {
    if (block == nullptr) return {total, EofError()};
    if (offset >= block->size) {
      block = block->next;
      offset = 0;
      continue;
    }
    IoResult r = writer.Write(
        std::span<const uint8_t>(block->buffer.data() + offset, static_cast<size_t>(block->size - offset)));
    if (r.error) return {total, std::move(r.error)};
    if (r.count <= 0 || r.count > block->size - offset) {
      // A writer that takes nothing without saying why would make the copy spin forever.
      return {total, Error("short write")};
    }
    offset += r.count;
    total += r.count;
    if constexpr (std::is_base_of_v<BufferedWriter, W>) {
      // A failed flush surfaces as the error of the next write.
      (void)writer.Flush();
    }
  }
}

IoResult Segment::WriteTo(Writer& writer) {
  return copyOut(writer);
}

IoResult Segment::WriteBufferTo(BufferedWriter& writer) {
  return copyOut(writer);
}

namespace {

class BlockReader final : public BodyReader {
 public:
  BlockReader(const Block* first, const Block* last, bool end_stored)
      : block_(first), last_(last), endStored_(end_stored) {}
  Result<Piece> Next() override {
    while (block_ != nullptr && block_->size == 0) block_ = block_->next;
    if (block_ == nullptr) return Piece{};
    Piece piece{std::span<const uint8_t>(block_->buffer.data(), static_cast<size_t>(block_->size)),
                block_->fd, block_->offset, endStored_ && block_ == last_ && block_->fd >= 0};
    // The caller may send the piece from the file: the pool must punch the block when it comes
    // back, before anyone writes into it again.
    if (block_->fd >= 0 && !block_->lent.load(std::memory_order_relaxed)) {
      block_->lent.store(true, std::memory_order_release);
    }
    block_ = block_->next;
    return piece;
  }

 private:
  const Block* block_;
  const Block* last_;
  bool endStored_;
};

}  // namespace

std::unique_ptr<BodyReader> Segment::NewReader() {
  return std::make_unique<BlockReader>(first_block_, last_block_, endStored_);
}

void Segment::Seal() {
  endStored_ = false;
  if (last_block_ == nullptr || last_block_->size <= 0) return;
  if (last_block_->size + static_cast<int64_t>(kChunkedBodyEnd.size()) > kBlockSize) return;
  std::memcpy(last_block_->buffer.data() + last_block_->size, kChunkedBodyEnd.data(), kChunkedBodyEnd.size());
  endStored_ = true;
}

void Segment::Acquire() {
  ref_counter_.fetch_add(1, std::memory_order_acq_rel);
}

Status Segment::Close() {
  // A Close without its hand-out must not wrap the count around: the segment would stay busy,
  // and its blocks out of the pool, for good.
  uint64_t n = ref_counter_.load(std::memory_order_acquire);
  while (n != 0 && !ref_counter_.compare_exchange_weak(n, n - 1, std::memory_order_acq_rel)) {
  }
  return Ok();
}

bool Segment::Clear() {
  if (first_block_ == nullptr) return true;
  if (ref_counter_.load(std::memory_order_acquire) != 0) return false;
  for (Block* block = first_block_; block != nullptr;) {
    Block* next = block->next;
    pool_->Put(block);
    block = next;
  }
  first_block_ = last_block_ = nullptr;
  Size = 0;
  endStored_ = false;
  return true;
}

bool Segment::Busy() const {
  return ref_counter_.load(std::memory_order_acquire) != 0;
}

}  // namespace vexa::channel::segment
