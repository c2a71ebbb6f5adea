#pragma once
// The account server as the session's services reach it: the self-healing
// client handed out per use (with the heal gate, the last contact and the
// revoked-link guard every client shares), the account link it writes, the
// recovery escrow's upload over that client, and this device's registration. Until it is started, and after it is stopped, every
// call fails without a request.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "domain/pn_error.hpp"
#include "platform/clock/clock.hpp"
#include "services/account_link/registration.hpp"
#include "services/recovery/escrow.hpp"
#include "session/account_server/account_follow.hpp"
#include "session/account_server/server_clients.hpp"
#include "session/account_server/context.hpp"
#include "services/account_link/link_book.hpp"
#include "session/account_server/server_verbs.hpp"

namespace pn {
class HealingServerApi;
class IdentityManager;
}  // namespace pn

namespace pn::account_server {

class AccountServerService final : public AccountServerLink,
                                   public AccountFollow,
                                   public std::enable_shared_from_this<AccountServerService> {
 public:
  // The guard starts parked when the stored link says this device was revoked.
  AccountServerService(std::shared_ptr<AccountServerContext> context, std::shared_ptr<IdentityManager> identity,
                       std::shared_ptr<account_link::LinkBook> link, std::shared_ptr<Clock> clock);
  AccountServerService(const AccountServerService&) = delete;
  AccountServerService& operator=(const AccountServerService&) = delete;

  // Clients are handed out from now on; a link saved for another account
  // than the identity's follows it (`follow_account`).
  void start();
  // Later calls fail with kNotStarted, no request sent.
  void async_stop();

  Result<HealingServerApi> client() override;
  account_link::LinkBook& link() const override { return *link_; }
  const std::shared_ptr<account_link::LinkBook>& link_handle() const { return link_; }
  // Whether the link is parked: this device was revoked from its account.
  bool parked() override;
  // An answer showed this device revoked from the account `account_id`
  // (a roster listing its revocation): parked as a refused request parks.
  void park(const std::string& account_id) override;
  // The link's status, parked while the guard is (its write to the link file
  // may still be under way, or have failed): a request refused as revoked is
  // never followed by a status that says this device is still linked.
  LinkStatus status() override;
  // The credentials a re-registration takes: none without an identity and a
  // readable certificate.
  std::optional<account_link::ServerAuth> server_auth() override;
  // This device's registration: CertInvalid kDeviceRevokedText while the link
  // is parked, before any request; else the flow through a fresh client, the
  // new link saved. The caller keeps the service while it runs.
  boost::asio::awaitable<Result<LinkState>> register_device() override;

  // The identity's account changed (a rotation): a link saved for another
  // account becomes this one's, not registered, without the old one's
  // handles, username or revocations, its profile values dirty; a parking of
  // the old account is lifted. Whether it moved, or the save's error.
  Result<bool> follow_account(const std::string& account_id) override;

  // The escrow upload over this service.
  std::shared_ptr<recovery::EscrowServer> escrow_server() override;
  Clock& clock() const { return *clock_; }

 private:
  class Guard;

  const std::shared_ptr<AccountServerContext> context_;
  const std::shared_ptr<IdentityManager> identity_;
  const std::shared_ptr<account_link::LinkBook> link_;
  const std::shared_ptr<Clock> clock_;
  std::atomic<bool> running_{false};
  // Unix seconds of the last re-registration attempt, shared by every client.
  const std::shared_ptr<std::atomic<std::uint64_t>> heal_gate_ = std::make_shared<std::atomic<std::uint64_t>>(0);
  const std::shared_ptr<Guard> guard_;
};

}  // namespace pn::account_server
