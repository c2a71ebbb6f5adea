#include "platform/thread/os_thread.hpp"

#include <pthread.h>

#include <charconv>
#include <cstdlib>
#include <cstring>

#include "domain/panic.hpp"

namespace pn {
namespace {

constexpr std::size_t kDefaultStack = 2 * 1024 * 1024;
constexpr std::size_t kKernelNameBytes = 15;

thread_local std::string t_thread_name;

struct Start {
  std::string name;
  std::function<void()> body;
};

void* thread_main(void* arg) {
  std::unique_ptr<Start> start(static_cast<Start*>(arg));
  t_thread_name = start->name;
  const std::string kernel = start->name.substr(0, kKernelNameBytes);
  pthread_setname_np(pthread_self(), kernel.c_str());
  start->body();
  return nullptr;
}

}  // namespace

std::size_t default_thread_stack_size() {
  const char* env = std::getenv("PN_MIN_STACK");
  if (env == nullptr || *env == '\0') return kDefaultStack;
  std::size_t value = 0;
  const char* end = env + std::strlen(env);
  auto [p, ec] = std::from_chars(env, end, value);
  if (ec != std::errc() || p != end || value < static_cast<std::size_t>(PTHREAD_STACK_MIN)) return kDefaultStack;
  return value;
}

OsThread::OsThread(OsThread&& other) noexcept : handle_(other.handle_), joinable_(other.joinable_) {
  other.joinable_ = false;
}

OsThread& OsThread::operator=(OsThread&& other) noexcept {
  if (this != &other) {
    if (joinable_) detach();
    handle_ = other.handle_;
    joinable_ = other.joinable_;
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
}

void OsThread::detach() {
  if (!joinable_) return;
  pthread_detach(static_cast<pthread_t>(handle_));
  joinable_ = false;
}

Result<OsThread> spawn_os_thread(std::string name, std::function<void()> body, std::size_t stack_size) {
  if (name.empty()) panic("spawn_os_thread: a thread without a name");
  pthread_attr_t attr;
  if (int rc = pthread_attr_init(&attr); rc != 0)
    return fail(ErrorKind::Internal, "failed to spawn thread: {}", std::strerror(rc));
  pthread_attr_setstacksize(&attr, stack_size);
  auto start = std::make_unique<Start>(Start{std::move(name), std::move(body)});
  pthread_t handle{};
  const int rc = pthread_create(&handle, &attr, thread_main, start.get());
  pthread_attr_destroy(&attr);
  if (rc != 0) return fail(ErrorKind::Internal, "failed to spawn thread: {}", std::strerror(rc));
  start.release();  // the thread owns it now
  OsThread t;
  t.handle_ = static_cast<unsigned long>(handle);
  t.joinable_ = true;
  return t;
}

std::string_view current_thread_name() { return t_thread_name; }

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
