/*
 * Waits on a never-true predicate, so only a stop on ctx ends MainLoop.
 */
#include "receiver/dummy/dummy.h"

#include <condition_variable>
#include <mutex>

namespace vexa::receiver::dummy {

void Client::MainLoop(std::stop_token ctx) {
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  cv.wait(lock, ctx, [] { return false; });
}

}  // namespace vexa::receiver::dummy
