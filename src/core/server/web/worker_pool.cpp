// The pool behind RunBlocking: worker threads for handlers that wait on something else (another
// server, a slow disk), so that the engine's few threads keep serving every other request.

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <list>
#include <mutex>
#include <stop_token>
#include <thread>

#include "base/log.h"
#include "core/server/web/app.h"

namespace vexa::core::server::web {
namespace {

constexpr size_t kMaxWorkers = 64;
constexpr auto kIdleExit = std::chrono::seconds(30);

// Threads: Submit from any thread. Each worker is a task the pool owns: an idle one ends after a
// while and is joined by the next Submit; the pool's destruction (at process exit) stops the idle
// ones, lets the busy ones finish their job and the queue, and joins them all.
class WorkerPool {
 public:
  ~WorkerPool() {
    std::list<Worker> workers;
    {
      std::lock_guard lock(mu_);
      workers.swap(workers_);
    }
    for (auto& w : workers) w.thread.request_stop();
    // Joined as `workers` goes.
  }

  void Submit(std::function<void()> job) {
    std::lock_guard lock(mu_);
    reapLocked();
    jobs_.push_back(std::move(job));
    // Each queued job needs a worker of its own: wake an idle one while there are enough of
    // them for the queue, else add one.
    if (static_cast<int>(jobs_.size()) <= idle_) {
      cv_.notify_one();
      return;
    }
    if (workers_.size() - ended_ < kMaxWorkers) {
      Worker& w = workers_.emplace_back();
      // The worker first takes mu_, which is held here until its entry is complete.
      w.thread = std::jthread([this, &w](std::stop_token stop) { Work(stop, w); });
    }
  }

 private:
  struct Worker {
    std::jthread thread;
    bool ended = false;  // guarded by mu_: the worker left its loop and takes mu_ no more
  };

  void Work(std::stop_token stop, Worker& self) {
    std::unique_lock lock(mu_);
    for (;;) {
      if (jobs_.empty()) {
        ++idle_;
        bool got = cv_.wait_for(lock, stop, kIdleExit, [this] { return !jobs_.empty(); });
        --idle_;
        if (!got) {
          self.ended = true;
          ++ended_;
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

  // Joins the workers that ended; with mu_ held. They no longer need it, so this is quick.
  void reapLocked() {
    for (auto it = workers_.begin(); it != workers_.end();) {
      if (it->ended) {
        it = workers_.erase(it);
        --ended_;
      } else {
        ++it;
      }
    }
  }

  std::mutex mu_;
  std::condition_variable_any cv_;
  std::deque<std::function<void()>> jobs_;  // guarded by mu_
  std::list<Worker> workers_;               // guarded by mu_
  size_t ended_ = 0;                        // guarded by mu_: workers that ended, not yet joined
  int idle_ = 0;                            // guarded by mu_
};

WorkerPool& Pool() {
  // Destroyed at exit, after every engine: by then no job is queued or running.
  static WorkerPool pool;
  return pool;
}

}  // namespace

void RunBlocking(std::function<void()> job) {
  Pool().Submit(std::move(job));
}

}  // namespace vexa::core::server::web
