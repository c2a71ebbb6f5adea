/*
 * Starts named pthreads and keeps track of detached ones so the process can wait for them before
 * it exits. spawn_os_thread hands a Start to thread_main and leaves the shared Life in the
 * returned handle. Detaching puts the name on a process-wide list, thread_main takes it off once
 * the body is done, and wait_detached_threads waits for that list to empty. The list's mutex also
 * orders a detach against the thread's end, whichever comes first.
 */
#include "platform/thread/os_thread.hpp"

#include <pthread.h>

#include <charconv>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <list>
#include <mutex>
#include <optional>
#include <utility>

#include "domain/panic.hpp"

namespace pn {
namespace {

constexpr std::size_t kDefaultStack = 2 * 1024 * 1024;
constexpr std::size_t kKernelNameBytes = 15;

thread_local std::string t_thread_name;

// The detached threads still running, by name. A plain std::mutex: this is
// below the named locks, and the wait for them is the process's last step.
struct Detached {
  std::mutex mutex;
  std::condition_variable ended;
  std::list<std::string> running;
};

Detached& detached() {
  static auto* d = new Detached();  // never destroyed: threads may end after main
  return *d;
}

}  // namespace

struct OsThread::Life {
  std::string name;
  bool ended = false;  // under detached().mutex
  // Holds a value only while the name is on the running list. A list iterator stays valid as other
  // threads' names come and go.
  std::optional<std::list<std::string>::iterator> listed;
};

namespace {

struct Start {
  std::string name;
  std::function<void()> body;
  std::shared_ptr<OsThread::Life> life;
};

void* thread_main(void* arg) {
  std::unique_ptr<Start> start(static_cast<Start*>(arg));
  t_thread_name = start->name;
  // pthread_setname_np rejects a name longer than 15 bytes instead of shortening it, so it is cut
  // here.
  const std::string kernel = start->name.substr(0, kKernelNameBytes);
  pthread_setname_np(pthread_self(), kernel.c_str());
  start->body();
  // What the body held goes before the thread counts as ended.
  start->body = nullptr;
  auto& d = detached();
  {
    std::lock_guard lock(d.mutex);
    start->life->ended = true;
    // A thread that was not detached, or was detached for the process, has no entry to erase.
    if (start->life->listed) d.running.erase(*std::exchange(start->life->listed, std::nullopt));
    d.ended.notify_all();
  }
  return nullptr;
}

}  // namespace

std::size_t default_thread_stack_size() {
  const char* env = std::getenv("PN_MIN_STACK");
  if (env == nullptr || *env == '\0') return kDefaultStack;
  std::size_t value = 0;
  const char* end = env + std::strlen(env);
  auto [p, ec] = std::from_chars(env, end, value);
  // The whole text must be a number: "2097152" is taken, "2M" stops at the M and gives the
  // default, as does a value below the system's minimum.
  if (ec != std::errc() || p != end || value < static_cast<std::size_t>(PTHREAD_STACK_MIN)) return kDefaultStack;
  return value;
}

OsThread::OsThread(OsThread&& other) noexcept
    : handle_(other.handle_), joinable_(other.joinable_), life_(std::move(other.life_)) {
  other.joinable_ = false;
}

OsThread& OsThread::operator=(OsThread&& other) noexcept {
  if (this != &other) {
    // The thread held so far is detached first, so it still counts in the wait at exit.
    if (joinable_) detach();
    handle_ = other.handle_;
    joinable_ = other.joinable_;
    life_ = std::move(other.life_);
    other.joinable_ = false;
  }
  return *this;
}

OsThread::~OsThread() {
  if (joinable_) detach();
}

void OsThread::join() {
  if (!joinable_) return;
  pthread_join(static_cast<pthread_t>(handle_), nullptr);
  joinable_ = false;
  life_.reset();
}

void OsThread::detach_for_process() {
  // Without a Life, detach() skips the listing, which keeps this thread out of
  // wait_detached_threads.
  life_.reset();
  detach();
}

void OsThread::detach() {
  if (!joinable_) return;
  if (life_) {
    auto& d = detached();
    std::lock_guard lock(d.mutex);
    // A thread that has already ended will not come back to erase its name; listing it now would
    // hold the wait at exit to its full limit.
    if (!life_->ended) life_->listed = d.running.insert(d.running.end(), life_->name);
  }
  pthread_detach(static_cast<pthread_t>(handle_));
  joinable_ = false;
  life_.reset();
}

Result<OsThread> spawn_os_thread(std::string name, std::function<void()> body, std::size_t stack_size) {
  if (name.empty()) panic("spawn_os_thread: a thread without a name");
  pthread_attr_t attr;
  if (int rc = pthread_attr_init(&attr); rc != 0)
    return fail(ErrorKind::Internal, "failed to spawn thread: {}", std::strerror(rc));
  pthread_attr_setstacksize(&attr, stack_size);
  auto life = std::make_shared<OsThread::Life>();
  life->name = name;
  auto start = std::make_unique<Start>(Start{std::move(name), std::move(body), life});
  pthread_t handle{};
  // `start` keeps ownership until creation has succeeded, so a failure frees the Start and the
  // body with it.
  const int rc = pthread_create(&handle, &attr, thread_main, start.get());
  pthread_attr_destroy(&attr);
  if (rc != 0) return fail(ErrorKind::Internal, "failed to spawn thread: {}", std::strerror(rc));
  start.release();  // the thread owns it now
  OsThread t;
  t.handle_ = static_cast<unsigned long>(handle);
  t.joinable_ = true;
  t.life_ = std::move(life);
  return t;
}

std::vector<std::string> wait_detached_threads(std::chrono::milliseconds limit) {
  auto& d = detached();
  std::unique_lock lock(d.mutex);
  // The result of the wait is not needed: after a timeout the names still listed are the answer,
  // copied while the lock is held.
  d.ended.wait_for(lock, limit, [&] { return d.running.empty(); });
  return {d.running.begin(), d.running.end()};
}

std::string_view current_thread_name() { return t_thread_name; }

// Sets the kernel name only. t_thread_name belongs to the calling thread, so current_thread_name()
// in the new thread is unaffected.
void name_std_thread(std::thread& thread, std::string_view name) {
  if (name.empty()) return;
  pthread_setname_np(thread.native_handle(), std::string(name.substr(0, kKernelNameBytes)).c_str());
}

void name_current_thread(std::string name) {
  if (name.empty()) return;
  pthread_setname_np(pthread_self(), name.substr(0, kKernelNameBytes).c_str());
  t_thread_name = std::move(name);
}

}  // namespace pn
