/*
 * Keeps per-address failure times in a list ordered by recency, with a hash map from address to
 * list node. The map's string_view keys point into the list entries, so every removal drops the
 * map key before the list node. Each public call takes the mutex and first drops expired entries
 * from the cold end. Fail moves the address to the front and trims the cold end to the capacity.
 */
#include "core/user/throttle.h"

#include <algorithm>

namespace vexa::core::user {

void LoginThrottle::expireLocked(std::int64_t now) {
  while (!order_.empty() && now >= order_.back().expires) {
    // The key views the address inside this node, so the key must go before pop_back destroys that
    // node.
    index_.erase(order_.back().address);
    order_.pop_back();
  }
}

LoginThrottle::Order::iterator LoginThrottle::findLocked(std::string_view address) {
  auto it = index_.find(address);
  return it == index_.end() ? order_.end() : it->second;
}

std::int64_t LoginThrottle::BlockedFor(std::string_view address, std::int64_t now) {
  std::lock_guard lock(mu_);
  expireLocked(now);
  auto it = findLocked(address);
  // A remembered address whose block has passed reports 0.
  if (it == order_.end() || now >= it->blocked_until) return 0;
  return it->blocked_until - now;
}

bool LoginThrottle::Fail(std::string_view address, std::int64_t now) {
  std::lock_guard lock(mu_);
  expireLocked(now);
  auto it = findLocked(address);
  if (it == order_.end()) {
    order_.push_front(Entry{std::string(address), {}, 0, 0});
    index_.emplace(order_.front().address, order_.begin());
    it = order_.begin();
    // A flood of fresh addresses forgets the least recently active ones, never grows the table.
    while (order_.size() > capacity_) {
      index_.erase(order_.back().address);
      order_.pop_back();
    }
  } else {
    // splice moves the node without copying, so the iterator and the map key viewing the node's
    // address stay valid.
    order_.splice(order_.begin(), order_, it);
  }
  Entry& e = *it;
  // A check that failed while blocked was never run; it neither counts nor extends the block.
  if (now < e.blocked_until) return false;
  // Keeps only failures younger than kWindow; e.g. with kWindow 60, a failure at t is dropped from
  // t + 60 on.
  std::erase_if(e.failures, [now](std::int64_t t) { return now - t >= kWindow; });
  e.failures.push_back(now);
  e.expires = std::max(e.expires, now + kWindow);
  if (static_cast<int>(e.failures.size()) < kMaxFailures) return false;
  e.failures.clear();
  e.blocked_until = now + kBlock;
  e.expires = e.blocked_until;
  return true;
}

std::size_t LoginThrottle::Size() const {
  std::lock_guard lock(mu_);
  return order_.size();
}

}  // namespace vexa::core::user
