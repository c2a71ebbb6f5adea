/*
 * Declares a single class that implements both the account and the nearby interfaces of the peers
 * service, and the factory that joins it to that service. The stores are supplied once, as a
 * struct of weak references, and each method turns to one of them when called.
 */
#pragma once
// The peers service's books over the stores where they live: the identity,
// the roster, the friends' books, the pairing records, the transfer table,
// nearby discovery's sightings, quick share, the revoked devices and the
// LAN address book, each held weakly.

#include <memory>

#include "session/peers/context.hpp"

namespace pn {
// Forward declarations are enough here and below, since a weak_ptr member needs no complete type;
// the .cpp includes the full headers.
class IdentityManager;
class PairingService;
}  // namespace pn
namespace pn::sm {
class PeerTransferTable;
}
namespace pn::roster_service {
class RosterStores;
}
namespace pn::friends {
struct FriendBooks;
}
namespace pn::nearby_lan {
class NearbyLanService;
}
namespace pn::revocation {
class RevokedDevices;
}
namespace pn::quick_share {
class QuickShare;
}
namespace pn::lan_book {
class LanBookService;
}

namespace pn::peers {

class PeersService;

// A member may be left unset: locking an empty weak_ptr gives null, just as for a store that has
// been destroyed.
struct StoreBooksParts {
  std::weak_ptr<IdentityManager> identity;
  std::weak_ptr<roster_service::RosterStores> roster;
  std::weak_ptr<friends::FriendBooks> friends;
  std::weak_ptr<PairingService> pairing;
  std::weak_ptr<sm::PeerTransferTable> transfers;
  std::weak_ptr<nearby_lan::NearbyLanService> nearby;
  std::weak_ptr<quick_share::QuickShare> quick;
  std::weak_ptr<revocation::RevokedDevices> revocations;
  std::weak_ptr<lan_book::LanBookService> book;
};

// Holds no data of its own beyond the references, so it never has to be brought up to date when a
// store changes.
class StoreBooks final : public AccountBooks, public NearbyBooks {
 public:
  explicit StoreBooks(StoreBooksParts parts) : p_(std::move(parts)) {}

  // ---- the account ------------------------------------------------------------------
  std::optional<OwnIds> own_ids() override;
  // None also while the roster service has no store to give.
  std::optional<RosterView> roster() override;
  std::set<std::string> revoked_devices() override;
  std::optional<ContactRecord> contact(const std::string& account_id) override;
  bool friendship_ended(const std::string& account_id) override;
  bool blocked(const std::string& account_id) override;
  std::vector<std::string> friend_accounts() override;
  std::vector<std::string> friend_device_ids(const std::string& account_id) override;
  // A found entry may still carry no key.
  std::optional<FriendDeviceEntry> friend_device(const std::string& device_id) override;
  // Pairs of device id and public key, with keyless devices skipped.
  std::vector<std::pair<std::string, std::array<std::uint8_t, 32>>> friend_device_keys() override;
  std::optional<std::string> proven_account(const std::string& device_id) override;

  // ---- the nearby books -------------------------------------------------------------
  std::optional<PairingRecord> pairing_record(const std::string& device_id) override;
  std::vector<std::string> paired_ids() override;
  std::vector<PairingRecord> nearby_records() override;
  // None if quick share has no record for the device.
  std::optional<QuickShareRecord> quick_share_record(const std::string& device_id) override;
  bool unpair_guarded(const std::string& device_id) override;
  std::optional<boost::asio::ip::tcp::endpoint> pairing_addr(const std::string& device_id) override;
  std::optional<boost::asio::ip::tcp::endpoint> unverified_addr(const std::string& device_id) override;
  std::optional<boost::asio::ip::tcp::endpoint> book_addr(const std::string& device_id, std::uint16_t port) override;
  void remember_in_book(const std::string& device_id, const boost::asio::ip::address& ip,
                        std::int64_t now_ms) override;
  std::vector<boost::asio::ip::tcp::endpoint> sightings(const std::string& device_id) override;
  // False when the transfer table is gone.
  bool transfer_running(const std::string& device_id) override;
  std::optional<std::string> verified_at(const boost::asio::ip::address& ip) override;
  std::optional<std::string> ble_handle(const std::string& device_id) override;
  std::optional<std::string> ble_conn_peer(const std::string& conn_id) override;
  // Does nothing unless the unverified address on record equals `addr`.
  void drop_unverified(const std::string& device_id, const boost::asio::ip::tcp::endpoint& addr) override;

 private:
  // Const after construction: the references cannot be pointed elsewhere, so concurrent calls can
  // lock them without a mutex.
  const StoreBooksParts p_;
};

// The peers service over these books.
std::shared_ptr<PeersService> make_peers_service(StoreBooksParts parts);

}  // namespace pn::peers
