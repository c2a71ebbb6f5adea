#include "wires/server_api/pool.hpp"

#include <cstdlib>
#include <mutex>

namespace pn::server_api::pool {

ClientSettings base_builder(int total_timeout_s) {
  ClientSettings s;
  s.total_timeout = std::chrono::seconds(total_timeout_s);
  s.connect_timeout = std::chrono::seconds(10);
  s.default_headers = {{"Accept", "*/*"}};
  return s;
}

ClientSlot::ClientSlot(Builder builder) : state_("client pool lock", Empty{}), builder_(std::move(builder)) {}

namespace {

// The slots' clients end before the process does: each runs a thread that
// has used OpenSSL, and libcrypto's exit handler frees the tables such a
// thread's state hangs on (the thread's error and random state then show as
// leaks, or it faults on the freed tables). A handler registered after a
// client's build runs before libcrypto's, which its build set up first.
void end_clients_at_exit() {
  static std::once_flag once;
  std::call_once(once, [] { std::atexit(reset_clients); });
}

}  // namespace

ClientOrText ClientSlot::get() {
  auto state = state_.lock();
  if (std::holds_alternative<Empty>(*state)) {
    auto built = builder_();
    if (built) {
      *state = std::move(*built);
      end_clients_at_exit();
    } else {
      *state = built.error().display();
    }
  }
  if (const auto* client = std::get_if<ClientHandle>(&*state)) return *client;
  return std::unexpected(std::get<std::string>(*state));
}

void ClientSlot::reset() {
  State old = Empty{};
  {
    auto state = state_.lock();
    std::swap(old, *state);
  }
  // A last handle dropped here stops its client's thread: outside the lock.
}

namespace {

// The JSON client. HTTP/2 is not built, so its pings and windows do not
// apply; it speaks HTTP/1.1 with keep-alive like the bulk client.
ClientSlot& json_slot() {
  static auto* slot = new ClientSlot([] {
    auto s = base_builder(30);
    s.thread_name = "pn-http-json";
    return HttpClient::build(std::move(s));
  });
  return *slot;
}

ClientSlot& bulk_slot() {
  static auto* slot = new ClientSlot([] {
    auto s = base_builder(300);
    s.thread_name = "pn-http-bulk";
    return HttpClient::build(std::move(s));
  });
  return *slot;
}

}  // namespace

ClientOrText shared_client() { return json_slot().get(); }
ClientOrText bulk_client() { return bulk_slot().get(); }

void reset_clients() {
  json_slot().reset();
  bulk_slot().reset();
}

}  // namespace pn::server_api::pool
