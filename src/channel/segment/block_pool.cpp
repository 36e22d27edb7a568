#include "channel/segment/block_pool.h"

namespace vexa::channel::segment {

BlockPool& BlockPool::Global() {
  // Never destroyed: segments held by static objects may return blocks during exit.
  static BlockPool* pool = new BlockPool();
  return *pool;
}

BlockPool::~BlockPool() {
  Trim();
}

Block* BlockPool::Take() {
  {
    std::lock_guard lock(mu_);
    ++in_use_;
    if (!free_.empty()) {
      Block* block = free_.back();
      free_.pop_back();
      return block;
    }
  }
  // Allocated outside the lock; value-initialisation zero-fills the buffer.
  return new Block();
}

void BlockPool::Put(Block* block) {
  if (block == nullptr) return;
  block->size = 0;
  block->next = nullptr;
  std::lock_guard lock(mu_);
  --in_use_;
  free_.push_back(block);
}

size_t BlockPool::Trim() {
  std::vector<Block*> blocks;
  {
    std::lock_guard lock(mu_);
    blocks.swap(free_);
  }
  for (Block* block : blocks) delete block;
  return blocks.size();
}

size_t BlockPool::InUse() const {
  std::lock_guard lock(mu_);
  return in_use_;
}

size_t BlockPool::Free() const {
  std::lock_guard lock(mu_);
  return free_.size();
}

}  // namespace vexa::channel::segment
