#include "commands/offload.hpp"

#include <chrono>

#include "commands/command.hpp"

namespace pn::desktop {

namespace {
// How long a thread stays parked for the next call before it ends.
constexpr auto kParkedFor = std::chrono::seconds(10);
}  // namespace

std::size_t offload_stack_size() {
  static const std::size_t size = default_thread_stack_size();
  return size;
}

OffloadPool& offload_pool() {
  // Never destroyed, so that a parked thread cannot outlive it at process exit.
  static auto* pool = new OffloadPool(
      {.ceiling = kOffloadCeiling, .park_for = kParkedFor, .thread_name = kOffloadThreadName, .stack_size = offload_stack_size()});
  return *pool;
}

OffloadPool& local_offload_pool() {
  static auto* pool = new OffloadPool({.ceiling = kLocalOffloadCeiling,
                                       .park_for = kParkedFor,
                                       .thread_name = kOffloadThreadName,
                                       .stack_size = offload_stack_size()});
  return *pool;
}

void close_offload_pools() {
  offload_pool().close();
  local_offload_pool().close();
}

asio::awaitable<Outcome> run_offloaded_null(std::function<Status()> body, Offload where) {
  auto offloaded = run_offloaded(std::move(body), where);
  auto ran = co_await std::move(offloaded);
  if (!ran) co_return reject(ran.error());
  if (!*ran) co_return reject(ran->error());
  co_return Json(nullptr);
}

}  // namespace pn::desktop
