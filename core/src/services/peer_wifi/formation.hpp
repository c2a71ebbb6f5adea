#pragma once
// A formation attempt's bookkeeping around the handshake: its begin
// (quarantine, election), its start (a generation, the link row, the busy
// rule), its consent, its end (counted, a failure remembered and torn down,
// a success kept in a GroupHold), the releases the link table's expiries ask
// for, and the core's sink for the port's link reports. Port calls are made
// with no lock held.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "platform/awdl/byte_bridge.hpp"
#include "platform/clock/clock.hpp"
#include "platform/peer_wifi/port.hpp"
#include "ports/transports/control_transport.hpp"
#include "services/peer_wifi/formation_state.hpp"

namespace pn::peer_wifi {

// What the sending device's confirming dial proved: the connection over the
// group and both ends' addresses.
struct ConfirmedLink {
  ControlTransportHandle connection;
  std::optional<PeerAddr> local;
  PeerAddr peer;
};

// Keeps a formed group up for the transfer that owns it; releasing it, or
// dropping it, tears the group down once. An awdl group's hold also stops
// the bridge and lets the platform's awdl link go (`awdl` is then the
// registry both are in).
class GroupHold {
 public:
  GroupHold(LinkTable table, LinkKey key, std::shared_ptr<platform::peer_wifi::PeerWifiPort> port,
            std::optional<ConfirmedLink> link, platform::awdl::AwdlRegistry* awdl = nullptr);
  ~GroupHold();
  GroupHold(const GroupHold&) = delete;
  GroupHold& operator=(const GroupHold&) = delete;

  // Marks the row released, counts the tear-down and asks the port for it;
  // later calls return at once. The port's call may block.
  void release();
  bool released() const { return released_.load(); }
  const LinkKey& key() const { return key_; }
  const std::optional<ConfirmedLink>& link() const { return link_; }

 private:
  LinkTable table_;
  LinkKey key_;
  std::shared_ptr<platform::peer_wifi::PeerWifiPort> port_;
  std::optional<ConfirmedLink> link_;
  platform::awdl::AwdlRegistry* awdl_;
  std::shared_ptr<platform::awdl::ByteBridge> bridge_;
  std::atomic<bool> released_{false};
};

// Who forms with whom, for which transfer.
struct FormationContext {
  control::PeerWifiCapsAdv local_caps;
  control::PeerWifiCapsAdv peer_caps;
  std::string local_id;
  std::string peer_id;
  std::string session_id;  // 32 lowercase hex
};

using PortSource = std::function<std::shared_ptr<platform::peer_wifi::PeerWifiPort>()>;

class Formation {
 public:
  // `port` gives the port the attempts use: the registered one by default;
  // `awdl` the registry of the awdl lane's bridge and link.
  Formation(LinkTable table, std::shared_ptr<FormationState> state, std::shared_ptr<Clock> clock,
            PortSource port = {}, platform::awdl::AwdlRegistry& awdl = platform::awdl::AwdlRegistry::process());
  // The process's: the process-wide link table and formation state.
  static Formation& process();

  // Quarantine, then the election.
  std::variant<ElectedLane, PeerWifiError> begin(const FormationContext& ctx);
  // A generation for the attempt and its row in Consent; AlreadyGrouped
  // while this device has another attempt in Consent or Forming.
  std::variant<LinkKey, PeerWifiError> start_attempt(const FormationContext& ctx, ElectedLane lane);
  // NoConsent unless the row was waiting for consent and it was granted.
  std::optional<PeerWifiError> record_outcome(const LinkKey& key, bool granted);
  // The end of an attempt whose steps ran: a failure is counted, remembered
  // for the quarantine and its group torn down; a success is counted and
  // kept in the returned hold.
  std::variant<std::shared_ptr<GroupHold>, PeerWifiError> finish(const LinkKey& key,
                                                                 std::variant<ConfirmedLink, PeerWifiError> outcome);
  // An attempt given up before its steps (no bridge): the row goes, nothing is counted.
  void abandon(const LinkKey& key);
  // Tears down the groups of the Release actions (a registered port's blocking call).
  void release_expired_groups(const std::vector<LinkAction>& actions);

  FormationState& state() { return *state_; }
  LinkTable& table() { return table_; }
  const std::shared_ptr<Clock>& clock() const { return clock_; }
  std::shared_ptr<platform::peer_wifi::PeerWifiPort> port() const;
  platform::awdl::AwdlRegistry& awdl() const { return awdl_; }

 private:
  // A hold for the attempt of `key`, its awdl registry set for that lane.
  std::shared_ptr<GroupHold> hold_for(const LinkKey& key, std::optional<ConfirmedLink> link) const;

  LinkTable table_;
  std::shared_ptr<FormationState> state_;
  std::shared_ptr<Clock> clock_;
  PortSource port_;
  platform::awdl::AwdlRegistry& awdl_;
};

// The core's sink for link reports: the row of the report's generation is
// updated and the page told, unless a later attempt is under way.
class CoreSink final : public platform::peer_wifi::PeerWifiSink {
 public:
  explicit CoreSink(LinkTable table) : table_(table) {}
  void link_state(std::uint64_t generation, const AdapterLinkState& state) override;
  void capabilities_changed() override;

 private:
  LinkTable table_;
};

// The process's sink, registered with the port registry.
void install_core_sink();

}  // namespace pn::peer_wifi
