#pragma once
// The process-wide pool of segment blocks. A block holds 2,048 transport packets; segments are
// chains of blocks, and blocks are recycled across segments and channels instead of being
// allocated per segment. Safe for use from any thread.

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <span>
#include <vector>

namespace vexa::channel::segment {

inline constexpr int64_t kBlockSize = 385024;  // 2,048 packets of 188 bytes

// One block. Its bytes live in the pool's shared memory file when the system offers one, so that
// a connection can send them with sendfile instead of copying them through user space.
struct Block {
  Block(uint8_t* data, int file, int64_t file_offset)
      : buffer(data, kBlockSize), fd(file), offset(file_offset) {}

  int64_t size = 0;  // bytes used in buffer; the rest may hold stale bytes
  std::span<uint8_t, kBlockSize> buffer;
  Block* next = nullptr;
  int fd = -1;         // the memory file holding buffer, or -1 for plain memory
  int64_t offset = 0;  // where buffer starts in that file
  // Set when the block's place in the memory file was handed to a reader that may send it with
  // sendfile: a socket may then still hold the file's pages after the block is put back. Set by
  // readers (any thread, hence atomic), cleared by the pool when it punches the pages out.
  mutable std::atomic<bool> lent{false};
};

// The pool's figures, as one snapshot.
struct PoolStats {
  size_t in_use = 0;      // blocks handed out and not yet put back
  size_t free = 0;        // blocks put back and kept for reuse
  size_t fresh = 0;       // blocks never handed out, or trimmed
  size_t blocks = 0;      // every block the pool made and still uses: in use, free and fresh
  uint64_t bytes = 0;     // the memory reserved for those blocks
  uint64_t returned = 0;  // blocks put back, in all
  uint64_t punched = 0;   // of those, blocks whose pages were punched out of the memory file
  uint64_t idle_trimmed = 0;  // free blocks given back to the system by TrimIdle, in all
};

class BlockPool {
 public:
  // The pool shared by the whole process.
  static BlockPool& Global();

  BlockPool() = default;
  ~BlockPool();
  BlockPool(const BlockPool&) = delete;
  BlockPool& operator=(const BlockPool&) = delete;

  // A block with size 0 and no next: a recycled one, or a new one when the pool has none. Its
  // bytes beyond size are whatever its last user left there (zeros for a new block); only size
  // says what is valid. Never fails while memory lasts.
  Block* Take();
  // Puts a block back; its size and next are reset here. A block that was lent to a sendfile
  // reader (see Block::lent) has its pages punched out of the memory file at once: bytes still
  // queued on a socket keep the old pages, and the block's next user writes into fresh ones.
  // Any other block keeps its pages and is reused as it is, without a fault or a clear.
  void Put(Block* block);

  // Returns the memory of the blocks kept for reuse to the system (their pages are punched out
  // of the memory file) and returns how many there were.
  size_t Trim();

  // Returns the memory of the free blocks that nobody took since the previous call: the free
  // list is taken from its top, so the blocks below its lowest point since then sat idle the
  // whole time. Blocks in steady reuse keep their pages; what a past peak left behind goes back
  // to the system. Meant to be called periodically; returns how many blocks it gave back.
  size_t TrimIdle();

  PoolStats stats() const;

 private:
  // Adds a slab of never-used blocks to fresh_; with mu_ held.
  void grow();

  mutable std::mutex mu_;
  std::vector<Block*> free_;   // put back, kept for reuse; guarded by mu_
  std::vector<Block*> fresh_;  // never handed out yet; guarded by mu_
  size_t in_use_ = 0;          // guarded by mu_
  uint64_t returned_ = 0;      // guarded by mu_
  uint64_t punched_ = 0;       // guarded by mu_
  uint64_t idleTrimmed_ = 0;   // guarded by mu_
  size_t freeLow_ = 0;         // the fewest free blocks since the last TrimIdle; guarded by mu_
  int fd_ = -2;                // the shared memory file; -2 before the first slab, -1 when none
  int64_t fileSize_ = 0;       // guarded by mu_
  struct Slab {
    uint8_t* base;
    size_t bytes;
    bool mapped;  // mapped from fd_, else heap memory
  };
  std::vector<Slab> slabs_;        // guarded by mu_
  std::vector<Block*> allBlocks_;  // every Block object, for the destructor; guarded by mu_
  std::vector<Block*> retired_;    // sent blocks whose pages could not be punched; guarded by mu_
};

}  // namespace vexa::channel::segment
