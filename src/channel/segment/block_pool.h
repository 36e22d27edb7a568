#pragma once
// The process-wide pool of segment blocks. A block holds 2,048 transport packets; segments are
// chains of blocks, and blocks are recycled across segments and channels instead of being
// allocated per segment. Safe for use from any thread.

#include <array>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

namespace vexa::channel::segment {

inline constexpr int64_t kBlockSize = 385024;  // 2,048 packets of 188 bytes

struct Block {
  int64_t size = 0;  // bytes used in buffer; the rest may hold stale bytes
  std::array<uint8_t, kBlockSize> buffer;
  Block* next = nullptr;
};

class BlockPool {
 public:
  // The pool shared by the whole process.
  static BlockPool& Global();

  BlockPool() = default;
  ~BlockPool();
  BlockPool(const BlockPool&) = delete;
  BlockPool& operator=(const BlockPool&) = delete;

  // A block with size 0 and no next: a recycled one, or a new zero-filled one when the pool is
  // empty. Never fails while memory lasts.
  Block* Take();
  // Puts a block back; its size and next are reset here.
  void Put(Block* block);

  // Frees every block kept for reuse and returns how many were freed (memory return).
  size_t Trim();

  // Blocks handed out and not yet put back.
  size_t InUse() const;
  // Blocks kept for reuse.
  size_t Free() const;

 private:
  mutable std::mutex mu_;
  std::vector<Block*> free_;  // guarded by mu_
  size_t in_use_ = 0;         // guarded by mu_
};

}  // namespace vexa::channel::segment
