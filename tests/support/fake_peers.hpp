#pragma once
// A stand-in for the peers service in the tests of the services that ask
// it: every answer comes from a table the test fills, and a device not in
// any is a stranger with no address.

#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "session/peers/peers.hpp"

namespace pn::test {

class FakePeers final : public peers::Relations, public peers::Keys, public peers::Addresses {
 public:
  std::map<std::string, peers::PeerClass> classes;
  std::set<std::string> revoked_ids;
  std::vector<std::string> siblings;   // this account's other devices; also in the roster
  std::set<std::string> roster;        // this device included
  std::map<std::string, std::string> accounts;
  std::map<std::string, AccountRelation> account_relations;
  std::vector<std::pair<std::string, std::vector<std::string>>> friends;
  std::set<std::string> guarded;
  std::string unpaired_text = "not paired";  // Protocol, with the device's first four characters
  std::set<std::string> ble_trusted;
  std::map<std::string, PairingRecord> pairings;
  std::map<std::string, peers::NearbyRecord> nearby;  // quick shares; a pairing counts too
  std::map<std::string, std::array<std::uint8_t, 32>> friend_keys;  // of devices listed in `friends`
  std::map<std::string, std::array<std::uint8_t, 32>> friend_account_keys;  // of friend accounts
  std::vector<std::pair<std::string, std::array<std::uint8_t, 32>>> roster_keys;  // by their certificates
  std::map<std::string, std::vector<peers::DialAddr>> dial_orders;
  std::map<std::string, boost::asio::ip::tcp::endpoint> control_addrs, pairing_control_addrs, pairing_addrs,
      book_control_addrs, lan_data_addrs;
  std::map<std::string, std::vector<boost::asio::ip::tcp::endpoint>> sighted;
  std::vector<std::pair<std::string, boost::asio::ip::address>> remembered;
  std::map<boost::asio::ip::address, std::string> verified_ips;
  std::vector<std::pair<std::string, boost::asio::ip::tcp::endpoint>> forgotten_announced;
  std::map<std::string, std::string> ble_handles, ble_conns;  // device to its link; a link's conn id to its device

  std::optional<peers::PeerClass> classify(const std::string& id) override { return find(classes, id); }
  bool revoked(const std::string& id) override { return revoked_ids.contains(id); }
  std::set<std::string> revoked_devices() override { return revoked_ids; }
  Status check_own_device(const std::string& id) override {
    for (const auto& s : siblings)
      if (s == id) return {};
    return fail(PnError::unknown_device(id));
  }
  bool in_roster(const std::string& id) override { return roster.contains(id); }
  std::vector<std::string> roster_devices() override { return {roster.begin(), roster.end()}; }
  std::vector<std::string> sibling_device_ids() override { return siblings; }
  std::optional<std::string> account_of_device(const std::string& id) override { return find(accounts, id); }
  AccountRelation account_relation(const std::string& account) override {
    return find(account_relations, account).value_or(AccountRelation{});
  }
  std::vector<std::pair<std::string, std::vector<std::string>>> friend_devices() override { return friends; }
  bool unpair_guarded(const std::string& id) override { return guarded.contains(id); }
  PnError unpaired_peer_error(const std::string& id) override {
    return PnError::protocol(unpaired_text + " with " + id.substr(0, 4));
  }
  bool ble_trust(const std::string& id) override { return ble_trusted.contains(id); }

  std::optional<PairingRecord> pairing(const std::string& id) override { return find(pairings, id); }
  std::optional<peers::NearbyRecord> nearby_record(const std::string& id) override {
    if (auto p = find(pairings, id)) return peers::NearbyRecord{*p, std::nullopt, false};
    return find(nearby, id);
  }
  std::optional<std::array<std::uint8_t, 32>> pairing_key(const std::string& id) override {
    auto p = find(pairings, id);
    if (!p) return std::nullopt;
    return p->pairing_key;
  }
  std::vector<std::string> paired_ids() override {
    std::vector<std::string> out;
    for (const auto& [id, r] : pairings) out.push_back(id);
    return out;
  }
  std::vector<PairingRecord> nearby_records() override {
    std::vector<PairingRecord> out;
    for (const auto& [id, r] : pairings) out.push_back(r);
    for (const auto& [id, r] : nearby) out.push_back(r.record);
    return out;
  }
  std::optional<std::array<std::uint8_t, 32>> friend_device_key(const std::string& id) override {
    return find(friend_keys, id);
  }
  std::optional<peers::FriendDeviceEntry> friend_device(const std::string& id) override {
    for (const auto& [account, devices] : friends)
      for (const auto& d : devices)
        if (d == id) return peers::FriendDeviceEntry{account, find(friend_keys, id)};
    return std::nullopt;
  }
  std::optional<std::array<std::uint8_t, 32>> friend_account_key(const std::string& account) override {
    return find(friend_account_keys, account);
  }
  std::vector<std::pair<std::string, std::array<std::uint8_t, 32>>> device_keys() override {
    std::vector<std::pair<std::string, std::array<std::uint8_t, 32>>> out;
    for (const auto& [id, r] : pairings) out.emplace_back(id, r.peer_device_pub);
    out.insert(out.end(), roster_keys.begin(), roster_keys.end());
    for (const auto& [account, devices] : friends)
      for (const auto& d : devices)
        if (auto key = find(friend_keys, d)) out.emplace_back(d, *key);
    return out;
  }

  std::vector<peers::DialAddr> control_dial_order(const std::string& id) override {
    return find(dial_orders, id).value_or(std::vector<peers::DialAddr>{});
  }
  std::optional<boost::asio::ip::tcp::endpoint> control_addr(const std::string& id) override {
    return find(control_addrs, id);
  }
  std::optional<boost::asio::ip::tcp::endpoint> pairing_control_addr(const std::string& id) override {
    return find(pairing_control_addrs, id);
  }
  std::optional<boost::asio::ip::tcp::endpoint> pairing_addr(const std::string& id) override {
    return find(pairing_addrs, id);
  }
  std::optional<boost::asio::ip::tcp::endpoint> book_control_addr(const std::string& id) override {
    return find(book_control_addrs, id);
  }
  std::optional<boost::asio::ip::tcp::endpoint> lan_data_addr(const std::string& id) override {
    return find(lan_data_addrs, id);
  }
  std::vector<boost::asio::ip::tcp::endpoint> sightings(const std::string& id) override {
    return find(sighted, id).value_or(std::vector<boost::asio::ip::tcp::endpoint>{});
  }
  bool book_accepts(const std::string& id) override { return classes.contains(id); }
  void remember_lan_address(const std::string& id, const boost::asio::ip::address& ip, std::int64_t) override {
    remembered.emplace_back(id, ip);
  }
  std::optional<std::string> verified_at(const boost::asio::ip::address& ip) override {
    auto it = verified_ips.find(ip);
    if (it == verified_ips.end()) return std::nullopt;
    return it->second;
  }
  std::optional<std::string> ble_handle(const std::string& id) override { return find(ble_handles, id); }
  std::optional<std::string> ble_conn_peer(const std::string& conn) override { return find(ble_conns, conn); }
  void forget_announced(const std::string& id, const boost::asio::ip::tcp::endpoint& addr) override {
    forgotten_announced.emplace_back(id, addr);
  }

 private:
  template <class M>
  static std::optional<typename M::mapped_type> find(const M& m, const std::string& k) {
    auto it = m.find(k);
    if (it == m.end()) return std::nullopt;
    return it->second;
  }
};

}  // namespace pn::test
