#pragma once
// The two process-wide HTTPS clients every account-server request shares:
// the JSON client (30 s per request) and the bulk client for raw blocks
// (300 s). Each is built on first use and kept in its slot, or the text of
// its failed build is kept, until reset_clients() empties both slots.
// Handles taken earlier stay valid: a client lives until its last holder.

#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <variant>

#include "domain/named_mutex.hpp"
#include "wires/server_api/client.hpp"

namespace pn::server_api::pool {

using ClientHandle = std::shared_ptr<HttpClient>;
using ClientOrText = std::expected<ClientHandle, std::string>;

// Client settings with the total request time-out, the 10 s connect
// time-out, no redirects and "Accept: */*".
ClientSettings base_builder(int total_timeout_s);

// One slot: empty, a built client, or the text its build failed with. The
// build runs under the lock, so concurrent first users wait for one build.
class ClientSlot {
 public:
  using Builder = std::function<Result<ClientHandle>()>;
  explicit ClientSlot(Builder builder);
  ClientOrText get();
  void reset();

 private:
  struct Empty {};
  using State = std::variant<Empty, ClientHandle, std::string>;
  Mutex<State> state_;
  Builder builder_;
};

ClientOrText shared_client();
ClientOrText bulk_client();
// Empties the JSON slot, then the bulk slot.
void reset_clients();

}  // namespace pn::server_api::pool
