#pragma once
// The account server as the session's services reach it: the roster seam
// and the recovery escrow's upload, both over the self-healing client the
// session hands out for each call. The open owns one of these; until it is
// started, and after it is stopped, every call fails without a request.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "domain/named_mutex.hpp"
#include "domain/pn_error.hpp"
#include "platform/clock/clock.hpp"
#include "runtime/core_session/neighbours.hpp"
#include "services/recovery/escrow.hpp"

namespace pn {
class HealingServerApi;
}

namespace pn::account_server {

// What the adapters ask of the session around them.
class AccountServerHost {
 public:
  virtual ~AccountServerHost() = default;
  // A fresh self-healing client (base URL under the URL rule, the shared
  // clients, the session's heal cells), or why there is none.
  virtual Result<HealingServerApi> client() = 0;
};

// One field-sync pass over a client: pushes what the map holds and leaves
// the account's opened fields in it. The field sync installs it.
using FieldSyncPass = std::function<boost::asio::awaitable<ServerResult<SyncedFieldMap>>(
    HealingServerApi& client, std::string device_id, std::string account_id, crypto::SecretKey32 key_material,
    SyncedFieldMap fields, std::int64_t now_s)>;

inline constexpr std::string_view kNotStarted = "server_api: the account server client is not running";
inline constexpr std::string_view kNoFieldSync = "server_api: no field sync is installed";

class AccountServerService : public std::enable_shared_from_this<AccountServerService> {
 public:
  explicit AccountServerService(std::shared_ptr<Clock> clock);

  // Binds the host; the adapters reach the server from now on.
  void start(std::shared_ptr<AccountServerHost> host);
  // Drops the host: later calls fail with kNotStarted, no request sent.
  void stop();

  void set_field_sync_pass(FieldSyncPass pass);

  // The roster seam (neighbours.hpp) and the escrow upload, both over this service.
  std::shared_ptr<AccountServer> account_server();
  std::shared_ptr<recovery::EscrowServer> escrow_server();

  // The bound host's client, or Transport kNotStarted.
  Result<HealingServerApi> client();
  FieldSyncPass field_sync_pass();
  Clock& clock() const { return *clock_; }

 private:
  const std::shared_ptr<Clock> clock_;
  Mutex<std::shared_ptr<AccountServerHost>> host_{"account server host lock"};
  Mutex<FieldSyncPass> field_sync_{"field sync pass lock"};
};

}  // namespace pn::account_server
