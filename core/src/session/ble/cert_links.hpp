#pragma once
// The certificate authentication of a BLE link to a device of this
// device's own account or a friend's: the dialler opens the exchange (or,
// to a friend, sends its pre-hello first), the other side answers the
// certificate hello or, for a friend's pre-hello it lets in, opens the
// exchange itself; both then make the link the peer's control wire with the
// link's keys. A failed exchange drops the link and cools its dial down.
// Until the friends service exists, the friend dial lives here.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "domain/pn_error.hpp"
#include "platform/clock/clock.hpp"
#include "services/control/service.hpp"
#include "session/ble/context.hpp"
#include "session/ble/device_rows.hpp"
#include "session/peers/peers.hpp"
#include "wires/ble/host.hpp"
#include "wires/ble/line_router.hpp"

namespace pn::quick_share {
class QuickShare;
}
namespace pn::sessions {
class ReplayCache;
}
namespace pn::wires::ble {
class BleControlService;
}

namespace pn::ble_service {

inline constexpr std::int64_t kCertAuthBudgetMs = 25'000;
inline constexpr std::int64_t kCertAuthCoolDownMs = 60'000;
inline constexpr std::string_view kFriendDialLabel = "pellun/friend-dial/v1";

struct CertLinkParts {
  std::shared_ptr<CertLinkContext> context;
  std::shared_ptr<peers::Relations> relations;
  // Which conn is whose: the pairing service's.
  std::shared_ptr<wires::ble::LinkBook> book;
  std::shared_ptr<DeviceRows> rows;
  // Where the link's keys go.
  std::shared_ptr<ControlService> control;
  // A conn carrying a live quick share is not authenticated.
  std::shared_ptr<quick_share::QuickShare> quick;
  // The session-hello replay cache every receive path shares.
  std::shared_ptr<sessions::ReplayCache> hello_replay;
  std::shared_ptr<Clock> clock;
};

class CertLinks final : public wires::ble::CertLinkHandler, public std::enable_shared_from_this<CertLinks> {
 public:
  // The wire is held weakly: it holds this service's handlers.
  CertLinks(CertLinkParts parts, std::weak_ptr<wires::ble::BleControlService> wire);

  boost::asio::awaitable<Status> cert_hello(std::string conn_id, std::shared_ptr<wires::ble::BleRawConn> raw,
                                            std::string line) override;
  std::shared_ptr<wires::ble::FriendDialGate> friend_dial_gate() override;
  // Runs the exchange as its opener on the conn of a pre-hello that passed the checks.
  boost::asio::awaitable<Status> friend_dial(std::string conn_id, std::shared_ptr<wires::ble::BleRawConn> raw,
                                             wires::ble::FriendDialGo go) override;
  // The exchange runs for a device of this account or a friend's this
  // device may redial, unless the link carries a quick share or the peer's
  // own link to this device is up.
  void dialed_link_up(const std::string& conn_id, const std::string& peer_id) override;

 private:
  class Gate;
  struct Run;

  // The texts: the peer's TLS fingerprint, name and device type, as its
  // certificate hello named them (a session over the link shows them).
  void store_keys(const std::string& peer, const crypto::SecretKey32& key, const crypto::PublicKey32& peer_pub,
                  const std::string& peer_tls_fp, const std::string& peer_name, const std::string& peer_type);
  // `friend_account`: the friend whose device proved itself; none for a device of this account.
  void promote(const std::string& conn, const std::string& peer, const std::optional<std::string>& friend_account);

  const CertLinkParts parts_;
  const std::weak_ptr<wires::ble::BleControlService> wire_;
};

}  // namespace pn::ble_service
