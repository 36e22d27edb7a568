#include "channel/segment/block_pool.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/log.h"

namespace vexa::channel::segment {

namespace {

// Blocks added at a time: one mapping of about 6 MB.
constexpr int64_t kSlabBlocks = 16;

}  // namespace

BlockPool& BlockPool::Global() {
  // Never destroyed: segments held by static objects may return blocks during exit.
  static BlockPool* pool = new BlockPool();
  return *pool;
}

BlockPool::~BlockPool() {
  for (Block* b : allBlocks_) delete b;
  for (const Slab& s : slabs_) {
    if (s.mapped) {
      ::munmap(s.base, s.bytes);
    } else {
      delete[] s.base;
    }
  }
  if (fd_ >= 0) ::close(fd_);
}

void BlockPool::grow() {
  const int64_t bytes = kSlabBlocks * kBlockSize;
  if (fd_ == -2) {
    fd_ = ::memfd_create("vexa-segments", MFD_CLOEXEC);
    if (fd_ < 0)
      log::Printf("segment pool: no shared memory file ({}); segments are copied when sent",
                  std::strerror(errno));
  }
  uint8_t* base = nullptr;
  bool mapped = false;
  if (fd_ >= 0 && ::ftruncate(fd_, fileSize_ + bytes) == 0) {
    void* p = ::mmap(nullptr, static_cast<size_t>(bytes), PROT_READ | PROT_WRITE, MAP_SHARED, fd_, fileSize_);
    if (p != MAP_FAILED) {
      base = static_cast<uint8_t*>(p);
      mapped = true;
    }
  }
  if (!mapped) base = new uint8_t[static_cast<size_t>(bytes)]();
  slabs_.push_back({base, static_cast<size_t>(bytes), mapped});
  // Handed out from the front of the slab first.
  for (int64_t i = kSlabBlocks - 1; i >= 0; --i) {
    auto* b = new Block(base + i * kBlockSize, mapped ? fd_ : -1, mapped ? fileSize_ + i * kBlockSize : 0);
    allBlocks_.push_back(b);
    fresh_.push_back(b);
  }
  if (mapped) fileSize_ += bytes;
}

Block* BlockPool::Take() {
  std::lock_guard lock(mu_);
  ++in_use_;
  if (!free_.empty()) {
    Block* block = free_.back();
    free_.pop_back();
    freeLow_ = std::min(freeLow_, free_.size());
    return block;
  }
  if (fresh_.empty()) grow();
  Block* block = fresh_.back();
  fresh_.pop_back();
  return block;
}

namespace {

// Takes the block's pages out of the memory file: a sendfile still holding them keeps the old
// bytes, and the block reads as zeros until written again. False when the file system refused.
bool Punch(const Block& block) {
  return ::fallocate(block.fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, block.offset, kBlockSize) == 0;
}

}  // namespace

void BlockPool::Put(Block* block) {
  if (block == nullptr) return;
  block->size = 0;
  block->next = nullptr;
  // Only a block whose file range went out to a reader can have pages under a socket. The flag
  // was set before the readers let go of the segment, which happened before this Put.
  const bool punch = block->fd >= 0 && block->lent.exchange(false, std::memory_order_acq_rel);
  if (punch && !Punch(*block)) {
    // No hole punching here: the pages stay in the file, and a queued sendfile could see the
    // next user's bytes. Keep the block out of reuse rather than risk that.
    log::Printf("segment pool: cannot return a sent block's pages ({}); the block is retired",
                std::strerror(errno));
    std::lock_guard lock(mu_);
    --in_use_;
    ++returned_;
    retired_.push_back(block);
    return;
  }
  std::lock_guard lock(mu_);
  --in_use_;
  ++returned_;
  if (punch) ++punched_;
  free_.push_back(block);
}

size_t BlockPool::Trim() {
  std::lock_guard lock(mu_);
  size_t n = free_.size();
  for (Block* b : free_) {
    // Blocks of plain memory keep theirs: the heap gives it back only as a whole slab.
    if (b->fd >= 0) (void)Punch(*b);
  }
  fresh_.insert(fresh_.end(), free_.begin(), free_.end());
  free_.clear();
  freeLow_ = 0;
  return n;
}

size_t BlockPool::TrimIdle() {
  std::vector<Block*> idle;
  {
    std::lock_guard lock(mu_);
    const size_t n = std::min(freeLow_, free_.size());
    idle.assign(free_.begin(), free_.begin() + static_cast<std::ptrdiff_t>(n));
    free_.erase(free_.begin(), free_.begin() + static_cast<std::ptrdiff_t>(n));
    freeLow_ = free_.size();
  }
  // Out of the free list, nobody can take these, so the punching needs no lock and Take and
  // Put do not wait for it.
  for (Block* b : idle) {
    if (b->fd >= 0) (void)Punch(*b);
  }
  std::lock_guard lock(mu_);
  // Below the blocks never handed out, so that those are used before the ones just trimmed.
  fresh_.insert(fresh_.begin(), idle.begin(), idle.end());
  idleTrimmed_ += idle.size();
  return idle.size();
}

PoolStats BlockPool::stats() const {
  std::lock_guard lock(mu_);
  PoolStats out;
  out.in_use = in_use_;
  out.free = free_.size();
  out.fresh = fresh_.size();
  out.blocks = allBlocks_.size() - retired_.size();
  out.bytes = static_cast<uint64_t>(out.blocks) * kBlockSize;
  out.returned = returned_;
  out.punched = punched_;
  out.idle_trimmed = idleTrimmed_;
  return out;
}

}  // namespace vexa::channel::segment
