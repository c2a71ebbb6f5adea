// The pool's state is shared with its threads; the queue, the counts and the
// stop flag sit behind one mutex, held only to look and to move a job.
#include "commands/offload_pool.hpp"

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <utility>

#include "platform/thread/os_thread.hpp"

namespace pn::desktop {

namespace {
thread_local const void* t_pool = nullptr;  // the pool whose thread this is
}

// Held by the pool and by each of its threads, so that a thread still
// leaving after a shutdown never touches what is gone.
struct OffloadPool::Shared {
  struct Job {
    std::uint64_t seq = 0;
    std::function<void()> run;
  };
  Options options;
  mutable std::mutex m;
  std::condition_variable work;   // a job queued, or the shutdown
  std::condition_variable ended;  // a pooled thread ended
  std::deque<Job> jobs;           // in the order they came
  std::uint64_t next_seq = 0;
  std::size_t live = 0;  // pooled threads, parked or busy
  std::size_t idle = 0;  // parked ones
  bool stopped = false;
};

OffloadPool::OffloadPool(Options options) : shared_(std::make_shared<Shared>()) {
  if (options.ceiling == 0) options.ceiling = 1;
  if (options.stack_size == 0) options.stack_size = default_thread_stack_size();
  shared_->options = std::move(options);
}

OffloadPool::~OffloadPool() { shutdown(); }

Status OffloadPool::submit(std::function<void()> job) {
  auto s = shared_;
  std::uint64_t seq = 0;
  {
    std::unique_lock lock(s->m);
    if (s->stopped) {
      lock.unlock();
      job = nullptr;
      return fail(ErrorKind::Internal, "failed to spawn thread: the offload pool is shut down");
    }
    seq = ++s->next_seq;
    s->jobs.push_back({seq, std::move(job)});
    s->work.notify_one();
    // A parked thread for every queued job, or the ceiling reached: the job
    // waits its turn.
    if (s->idle >= s->jobs.size() || s->live >= s->options.ceiling) return {};
    ++s->live;
  }
  auto thread = spawn_os_thread(s->options.thread_name, [s] { serve(s); }, s->options.stack_size);
  if (thread) {
    thread->detach();
    return {};
  }
  std::function<void()> unrun;
  {
    std::lock_guard lock(s->m);
    --s->live;
    s->ended.notify_all();
    // With a thread left the job keeps its place for it; with none it
    // would wait for ever.
    if (s->live > 0) {
      s->work.notify_one();
      return {};
    }
    for (auto it = s->jobs.begin(); it != s->jobs.end(); ++it) {
      if (it->seq != seq) continue;
      unrun = std::move(it->run);
      s->jobs.erase(it);
      break;
    }
  }
  unrun = nullptr;
  return std::unexpected(std::move(thread.error()));
}

Status OffloadPool::submit_apart(std::function<void()> job) {
  {
    std::lock_guard lock(shared_->m);
    if (shared_->stopped) return fail(ErrorKind::Internal, "failed to spawn thread: the offload pool is shut down");
  }
  auto thread = spawn_os_thread(
      shared_->options.thread_name,
      [job = std::move(job)]() mutable {
        job();
        job = nullptr;
      },
      shared_->options.stack_size);
  if (!thread) return std::unexpected(std::move(thread.error()));
  thread->detach();
  return {};
}

void OffloadPool::close() {
  auto s = shared_;
  std::deque<Shared::Job> dropped;
  {
    std::lock_guard lock(s->m);
    s->stopped = true;
    dropped.swap(s->jobs);
  }
  s->work.notify_all();
  // Outside the lock: a job's destruction answers its command.
  dropped.clear();
}

void OffloadPool::shutdown() {
  close();
  auto s = shared_;
  std::unique_lock lock(s->m);
  const std::size_t self = t_pool == s.get() ? 1 : 0;
  s->ended.wait(lock, [&] { return s->live <= self; });
}

std::size_t OffloadPool::thread_count() const {
  std::lock_guard lock(shared_->m);
  return shared_->live;
}

std::size_t OffloadPool::queued() const {
  std::lock_guard lock(shared_->m);
  return shared_->jobs.size();
}

void OffloadPool::serve(const std::shared_ptr<Shared>& s) {
  t_pool = s.get();
  std::unique_lock lock(s->m);
  for (;;) {
    if (s->jobs.empty() && !s->stopped) {
      ++s->idle;
      s->work.wait_for(lock, s->options.park_for, [&] { return !s->jobs.empty() || s->stopped; });
      --s->idle;
    }
    if (s->jobs.empty()) break;
    std::function<void()> job = std::move(s->jobs.front().run);
    s->jobs.pop_front();
    lock.unlock();
    job();
    job = nullptr;
    lock.lock();
  }
  --s->live;
  s->ended.notify_all();
}

}  // namespace pn::desktop
