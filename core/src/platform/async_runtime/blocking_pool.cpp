/*
 * Runs blocking jobs on threads that share one mutex-guarded state. submit() queues a job and adds
 * a thread only when the idle ones can't cover the queue; each thread loops taking jobs until it
 * times out or the pool stops. A timed-out thread can't join itself, so it leaves its id for a
 * later submit() or for shutdown() to deal with.
 */
#include "platform/async_runtime/blocking_pool.hpp"

#include "platform/thread/os_thread.hpp"

namespace pn::async_runtime {
namespace {
thread_local bool t_pool_thread = false;
}

struct BlockingPool::Shared {
  std::mutex mutex;
  std::condition_variable wake;
  std::deque<BlockingJob> queue;
  std::vector<std::thread> threads;
  std::vector<std::thread::id> retired;  // exited after keep-alive, to be joined
  std::size_t idle = 0;
  // Drops as a thread leaves its loop, so it can be lower than threads.size() until the retired
  // ones are joined.
  std::size_t live = 0;
  bool stopped = false;
  std::size_t max_threads;
  std::chrono::milliseconds keep_alive;
  std::string thread_name;
};

BlockingPool::BlockingPool(std::size_t max_threads, std::chrono::milliseconds keep_alive, std::string thread_name)
    : shared_(std::make_shared<Shared>()) {
  shared_->max_threads = max_threads;
  shared_->keep_alive = keep_alive;
  shared_->thread_name = std::move(thread_name);
}

// After an earlier shutdown(false) this finds no threads left and doesn't wait for the detached
// ones.
BlockingPool::~BlockingPool() { shutdown(true); }

bool BlockingPool::on_pool_thread() { return t_pool_thread; }

std::size_t BlockingPool::thread_count() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->live;
}

bool BlockingPool::submit(BlockingJob job) {
  auto s = shared_;
  std::vector<std::thread> finished;
  struct JoinAfter {
    std::vector<std::thread>& threads;
    ~JoinAfter() {
      for (auto& t : threads) t.join();
    }
  } join_after{finished};
  // Taken after join_after is declared, so it is released first and the joins run without the
  // mutex.
  std::unique_lock lock(s->mutex);
  for (auto id : s->retired) {
    for (auto it = s->threads.begin(); it != s->threads.end(); ++it) {
      if (it->get_id() == id) {
        finished.push_back(std::move(*it));
        s->threads.erase(it);
        break;
      }
    }
  }
  s->retired.clear();
  if (s->stopped) {
    // The job's destructor runs foreign code, which must not run under the pool's mutex.
    lock.unlock();
    job.reset();
    return false;
  }
  s->queue.push_back(std::move(job));
  // An idle thread counts as idle until it has woken and taken a job, so a
  // job submitted right behind another must not count on the same one.
  if (s->idle > 0) s->wake.notify_one();
  // With one idle thread and two queued jobs, 1 >= 2 fails and a second thread starts if the
  // ceiling allows.
  if (s->idle >= s->queue.size()) return true;
  if (s->live >= s->max_threads) return true;  // waits for a busy thread
  ++s->live;
  // The captured state keeps the mutex and queue alive for a detached thread after the pool is
  // gone.
  s->threads.emplace_back([s] {
    t_pool_thread = true;
    name_current_thread(s->thread_name);
    std::unique_lock lock(s->mutex);
    for (;;) {
      while (s->queue.empty() && !s->stopped) {
        ++s->idle;
        const bool woke = s->wake.wait_for(lock, s->keep_alive, [&] { return !s->queue.empty() || s->stopped; });
        --s->idle;
        // False only if the queue is still empty under the lock, so a job arriving at the timeout
        // is still taken.
        if (!woke) {
          --s->live;
          s->retired.push_back(std::this_thread::get_id());
          return;
        }
      }
      if (s->stopped) break;
      BlockingJob job = std::move(s->queue.front());
      s->queue.pop_front();
      lock.unlock();
      job->run();
      job.reset();
      lock.lock();
    }
    --s->live;
  });
  name_std_thread(s->threads.back(), s->thread_name);
  return true;
}

void BlockingPool::shutdown(bool wait) {
  auto s = shared_;
  std::deque<BlockingJob> dropped;
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(s->mutex);
    s->stopped = true;
    dropped.swap(s->queue);
    threads.swap(s->threads);
  }
  s->wake.notify_all();
  // Dropped jobs signal their owners here, before the joins wait on running ones.
  dropped.clear();
  for (auto& t : threads) {
    // A job may itself shut the pool down; its own thread is detached, since joining itself would
    // fail.
    if (wait && t.get_id() != std::this_thread::get_id()) t.join();
    else t.detach();
  }
}

}  // namespace pn::async_runtime
