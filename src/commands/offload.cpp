#include "commands/offload.hpp"

#include "commands/command.hpp"

namespace pn::desktop {

std::size_t offload_stack_size() {
  static const std::size_t size = default_thread_stack_size();
  return size;
}

asio::awaitable<Outcome> run_offloaded_null(std::function<Status()> body) {
  auto offloaded = run_offloaded(std::move(body));
  auto ran = co_await std::move(offloaded);
  if (!ran) co_return reject(ran.error());
  if (!*ran) co_return reject(ran->error());
  co_return Json(nullptr);
}

}  // namespace pn::desktop
