#include "transports/webrtc/gst_stack.hpp"

#include <dlfcn.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>
#include <vector>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "obs/log/log.hpp"
#include "obs/log/targets.hpp"
#include "platform/async_runtime/notify.hpp"
#include "platform/thread/malloc_arenas.hpp"
#include "platform/thread/os_thread.hpp"
#include "transports/webrtc/gst_module/module.hpp"

namespace pn::transports::webrtc {

namespace {

struct Init {
  std::thread starter;
  std::mutex mutex;
  std::condition_variable ready;
  async_runtime::Notify ready_async;
  bool started = false;
  bool done = false;
  std::optional<std::string> error;
  const gst_module::Table* table = nullptr;
  std::shared_ptr<RtcStack> stack;
};

// The process waits for a start in progress when it exits: GLib's type
// system must not be set up while the process is being torn down.
struct StarterJoin {
  ~StarterJoin();
};

Init& init() {
  static Init* i = new Init;
  return *i;
}

StarterJoin::~StarterJoin() {
  if (init().starter.joinable()) init().starter.join();
}

// Beside the program (its build's lib folder), else where this build put it.
std::vector<std::filesystem::path> module_paths() {
  std::vector<std::filesystem::path> out;
  std::error_code ec;
  const auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (!ec) {
    for (auto dir = self.parent_path(); !dir.empty() && dir != dir.root_path(); dir = dir.parent_path()) {
      out.push_back(dir / "lib" / kGstModuleFile);
      if (out.size() == 3) break;
    }
  }
#ifdef PN_WEBRTC_GST_MODULE
  out.emplace_back(PN_WEBRTC_GST_MODULE);
#endif
  return out;
}

std::expected<const gst_module::Table*, std::string> load_module() {
  std::string tried;
  for (const auto& path : module_paths()) {
    std::error_code ec;
    if (!std::filesystem::exists(path, ec)) continue;
    void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
      const char* why = ::dlerror();
      return std::unexpected(fmt::format("the WebRTC module {} does not load: {}", path.string(),
                                         why ? why : "unknown error"));
    }
    // Never closed: GLib's types and GStreamer's threads outlive any session.
    auto entry = reinterpret_cast<const gst_module::Table* (*)()>(::dlsym(handle, gst_module::kEntry));
    if (!entry) return std::unexpected(fmt::format("the WebRTC module {} has no entry", path.string()));
    const auto* table = entry();
    if (!table || table->version != gst_module::kVersion)
      return std::unexpected(fmt::format("the WebRTC module {} is of another build", path.string()));
    return table;
  }
  return std::unexpected(std::string("the WebRTC module (") + kGstModuleFile + ") is not installed beside the program");
}

std::optional<Result<const gst_module::Table*>> started() {
  auto& i = init();
  std::lock_guard lock(i.mutex);
  if (!i.done) return std::nullopt;
  if (i.error) return fail(ErrorKind::Transport, "webrtc: {}", *i.error);
  return i.table;
}

boost::asio::awaitable<Result<const gst_module::Table*>> await_started(std::shared_ptr<Clock> clock,
                                                                       std::chrono::milliseconds wait) {
  using namespace boost::asio::experimental::awaitable_operators;
  warm_gst_stack();
  auto& i = init();
  const std::int64_t deadline = clock->monotonic_ms() + wait.count();
  for (;;) {
    const auto ticket = i.ready_async.arm();
    if (auto got = started()) co_return std::move(*got);
    if (clock->monotonic_ms() >= deadline) break;
    auto woke = co_await (i.ready_async.wait(ticket) || clock->sleep_until(deadline));
    if (woke.index() == 0 && !std::get<0>(woke)) break;  // cancelled
  }
  co_return fail(ErrorKind::Transport, "webrtc: the stack did not start within {} ms", wait.count());
}

}  // namespace

void warm_gst_stack() {
  auto& i = init();
  static StarterJoin join_at_exit;
  std::lock_guard started(i.mutex);
  if (i.started) return;
  i.started = true;
  // The stack's buffers and frames pass between its threads and ours.
  fix_malloc_thresholds();
  i.starter = std::thread([&i] {
    const auto t0 = std::chrono::steady_clock::now();
    std::optional<std::string> error;
    const gst_module::Table* table = nullptr;
    std::shared_ptr<RtcStack> stack;
    if (auto loaded = load_module(); !loaded) {
      error = loaded.error();
    } else {
      table = *loaded;
      error = table->start();
      if (!error) stack = table->make_stack();
    }
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0);
    if (error)
      log::warn(log_targets::transport_webrtc, {{"error", *error}}, "the WebRTC stack did not start");
    else
      log::info(log_targets::transport_webrtc, {{"took_ms", std::to_string(ms.count())}},
                "the WebRTC stack started (its module, GStreamer, libnice)");
    std::lock_guard lock(i.mutex);
    i.done = true;
    i.error = std::move(error);
    i.table = table;
    i.stack = std::move(stack);
    i.ready.notify_all();
    i.ready_async.notify_all();
  });
  name_std_thread(i.starter, "pn-webrtc-start");
}

bool gst_stack_started() {
  auto& i = init();
  std::lock_guard lock(i.mutex);
  return i.started;
}

boost::asio::awaitable<Result<std::shared_ptr<RtcStack>>> await_gst_stack(std::shared_ptr<Clock> clock,
                                                                           std::chrono::milliseconds wait) {
  auto got = co_await await_started(std::move(clock), wait);
  if (!got) co_return fail(got.error());
  std::lock_guard lock(init().mutex);
  co_return init().stack;
}

Result<std::shared_ptr<RtcStack>> gst_stack(std::chrono::milliseconds wait) {
  warm_gst_stack();
  auto& i = init();
  std::unique_lock lock(i.mutex);
  if (!i.ready.wait_for(lock, wait, [&] { return i.done; }))
    return fail(ErrorKind::Transport, "webrtc: the stack did not start within {} ms", wait.count());
  if (i.error) return fail(ErrorKind::Transport, "webrtc: {}", *i.error);
  return i.stack;
}

boost::asio::awaitable<Result<std::unique_ptr<RtcGathering>>> module_gather(std::shared_ptr<Clock> clock,
                                                                             std::chrono::milliseconds wait,
                                                                             PeerConfig config, OnGathered on) {
  auto table = co_await await_started(std::move(clock), wait);
  if (!table) co_return fail(table.error());
  co_return (*table)->gather(config, std::move(on));
}

}  // namespace pn::transports::webrtc

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
// GLib and GStreamer keep process-wide allocations (type system, registry,
// thread pools) that they never free; they are not ours to report.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libglib-2.0.so\nleak:libgobject-2.0.so\nleak:libgio-2.0.so\nleak:libgstreamer-1.0.so\n"
         "leak:libnice.so\nleak:libgstwebrtc-1.0.so\nleak:libgstwebrtc.so\nleak:libgstsctp\nleak:libpn_webrtc_gst.so\n";
}
#endif
#endif
