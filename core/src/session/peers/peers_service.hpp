#pragma once
// The peers service of the core session: the one place the other services
// ask who a device or an account is to this one, which records prove it and
// where it is on every lane. It keeps no store of its own: it reads the
// account's and the nearby books through its context and answers from them.

#include <atomic>
#include <memory>

#include "session/peers/context.hpp"
#include "session/peers/peers.hpp"

namespace pn::peers {

class PeersService final : public Relations, public Keys, public Addresses {
 public:
  PeersService(std::shared_ptr<AccountBooks> account, std::shared_ptr<NearbyBooks> nearby);
  PeersService(const PeersService&) = delete;
  PeersService& operator=(const PeersService&) = delete;

  // From the stop on, the answers still come but nothing more is written to
  // the address book.
  void start();
  void async_stop();

  // ---- Relations ------------------------------------------------------------------
  std::optional<PeerClass> classify(const std::string& device_id) override;
  bool revoked(const std::string& device_id) override;
  std::set<std::string> revoked_devices() override;
  Status check_own_device(const std::string& device_id) override;
  bool in_roster(const std::string& device_id) override;
  std::vector<std::string> roster_devices() override;
  std::vector<std::string> sibling_device_ids() override;
  std::optional<std::string> account_of_device(const std::string& device_id) override;
  AccountRelation account_relation(const std::string& account_id) override;
  std::vector<std::pair<std::string, std::vector<std::string>>> friend_devices() override;
  bool unpair_guarded(const std::string& device_id) override;
  PnError unpaired_peer_error(const std::string& device_id) override;
  bool ble_trust(const std::string& device_id) override;

  // ---- Keys -----------------------------------------------------------------------
  std::optional<PairingRecord> pairing(const std::string& device_id) override;
  std::optional<NearbyRecord> nearby_record(const std::string& device_id) override;
  std::optional<std::array<std::uint8_t, 32>> pairing_key(const std::string& device_id) override;
  std::vector<std::string> paired_ids() override;
  std::vector<PairingRecord> nearby_records() override;
  std::optional<std::array<std::uint8_t, 32>> friend_device_key(const std::string& device_id) override;
  std::optional<FriendDeviceEntry> friend_device(const std::string& device_id) override;
  std::optional<std::array<std::uint8_t, 32>> friend_account_key(const std::string& account_id) override;
  std::vector<std::pair<std::string, std::array<std::uint8_t, 32>>> device_keys() override;

  // ---- Addresses ------------------------------------------------------------------
  std::vector<DialAddr> control_dial_order(const std::string& device_id) override;
  std::optional<boost::asio::ip::tcp::endpoint> control_addr(const std::string& device_id) override;
  std::optional<boost::asio::ip::tcp::endpoint> pairing_control_addr(const std::string& device_id) override;
  std::optional<boost::asio::ip::tcp::endpoint> pairing_addr(const std::string& device_id) override;
  std::optional<boost::asio::ip::tcp::endpoint> book_control_addr(const std::string& device_id) override;
  std::optional<boost::asio::ip::tcp::endpoint> lan_data_addr(const std::string& device_id) override;
  std::vector<boost::asio::ip::tcp::endpoint> sightings(const std::string& device_id) override;
  bool book_accepts(const std::string& device_id) override;
  void remember_lan_address(const std::string& device_id, const boost::asio::ip::address& ip,
                            std::int64_t now_ms) override;
  std::optional<std::string> verified_at(const boost::asio::ip::address& ip) override;
  std::optional<std::string> ble_handle(const std::string& device_id) override;
  std::optional<std::string> ble_conn_peer(const std::string& conn_id) override;
  void forget_announced(const std::string& device_id, const boost::asio::ip::tcp::endpoint& addr) override;

 private:
  const std::shared_ptr<AccountBooks> account_;
  const std::shared_ptr<NearbyBooks> nearby_;
  std::atomic<bool> stopped_{false};
};

}  // namespace pn::peers
