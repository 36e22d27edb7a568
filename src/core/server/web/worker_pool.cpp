// The pool behind RunBlocking: worker threads for handlers that wait on something else (another
// server, a slow disk), so that the engine's few threads keep serving every other request.

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

#include "base/log.h"
#include "core/server/web/app.h"

namespace vexa::core::server::web {
namespace {

constexpr int kMaxWorkers = 64;
constexpr auto kIdleExit = std::chrono::seconds(30);

class WorkerPool {
 public:
  void Submit(std::function<void()> job) {
    std::lock_guard lock(mu_);
    jobs_.push_back(std::move(job));
    // Each queued job needs a worker of its own: wake an idle one while there are enough of
    // them for the queue, else add one.
    if (static_cast<int>(jobs_.size()) <= idle_) {
      cv_.notify_one();
      return;
    }
    if (workers_ < kMaxWorkers) {
      ++workers_;
      // Detached: the pool lives for the whole process, and an idle worker ends on its own.
      std::thread([this] { Work(); }).detach();
    }
  }

 private:
  void Work() {
    std::unique_lock lock(mu_);
    for (;;) {
      if (jobs_.empty()) {
        ++idle_;
        bool got = cv_.wait_for(lock, kIdleExit, [this] { return !jobs_.empty(); });
        --idle_;
        if (!got) {
          --workers_;
          return;
        }
      }
      auto job = std::move(jobs_.front());
      jobs_.pop_front();
      lock.unlock();
      try {
        job();
      } catch (const std::exception& e) {
        log::Errorf("web: worker job failed: {}", e.what());
      }
      job = nullptr;  // what the job holds goes before the next wait
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;
  int workers_ = 0;
  int idle_ = 0;
};

WorkerPool& Pool() {
  // Never destroyed: detached workers may still be waiting on it while the process exits.
  static WorkerPool* pool = new WorkerPool();
  return *pool;
}

}  // namespace

void RunBlocking(std::function<void()> job) {
  Pool().Submit(std::move(job));
}

}  // namespace vexa::core::server::web
