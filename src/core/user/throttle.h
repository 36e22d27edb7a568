#pragma once
// Slows password guessing: counts failed password checks per client address and, once an
// address has failed kMaxFailures times within kWindow seconds, refuses its password checks for
// kBlock seconds. The table is bounded: the least recently active addresses are forgotten first.
//
// Threads: every operation may be called from any thread; one internal mutex guards the table.
// Times are Unix seconds handed in by the caller, so the owner's clock decides.

#include <cstddef>
#include <cstdint>
#include <list>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace vexa::core::user {

class LoginThrottle {
 public:
  static constexpr int kMaxFailures = 10;
  static constexpr std::int64_t kWindow = 60;  // seconds in which kMaxFailures block
  static constexpr std::int64_t kBlock = 60;   // seconds an address stays blocked
  static constexpr std::size_t kDefaultCapacity = 10000;

  explicit LoginThrottle(std::size_t capacity = kDefaultCapacity) : capacity_(capacity > 0 ? capacity : 1) {}
  LoginThrottle(const LoginThrottle&) = delete;
  LoginThrottle& operator=(const LoginThrottle&) = delete;

  // Seconds the address stays blocked from `now` on; 0 when its password checks may run.
  std::int64_t BlockedFor(std::string_view address, std::int64_t now);
  // Counts a failed password check. True when this failure blocks the address.
  bool Fail(std::string_view address, std::int64_t now);

  // Addresses currently remembered (for tests of the bound).
  std::size_t Size() const;

 private:
  struct Entry {
    std::string address;
    std::vector<std::int64_t> failures;  // times of the failures inside the window, oldest first
    std::int64_t blocked_until = 0;
    std::int64_t expires = 0;  // from then on neither a failure nor the block counts
  };
  using Order = std::list<Entry>;  // most recently active first

  // Drops entries that no longer hold a failure in the window nor a block, from the least
  // recently active end; the caller holds mu_.
  void expireLocked(std::int64_t now);
  Order::iterator findLocked(std::string_view address);

  mutable std::mutex mu_;
  std::size_t capacity_;
  Order order_;                                                  // guarded by mu_
  std::unordered_map<std::string_view, Order::iterator> index_;  // guarded by mu_; keys view order_
};

}  // namespace vexa::core::user
