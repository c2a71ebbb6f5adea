/*
 * Builds one hub of device rows and shares it, with the peer relations and a clock, among the list
 * facade, the unicast target picker, the beacon rows and the account bridge. start loads the book
 * and runs the reaper on the given runtime; async_stop only signals the end, and wait_stopped,
 * called after it, waits for the reaper. Each listing passes the devices revoked at that moment to
 * the hub's snapshot, so the answer follows the relations as they stand. The bridge is made on
 * request over the same parts and is not kept here.
 */
#include "session/discovery/device_discovery.hpp"

#include <algorithm>

#include "platform/async_runtime/safe_runtime.hpp"
#include "services/discovery/service.hpp"
#include "services/discovery/unified/hub.hpp"
#include "session/discovery/account_bridge.hpp"
#include "session/discovery/beacon_rows.hpp"
#include "session/discovery/program_host.hpp"
#include "session/discovery/unicast_targets.hpp"
#include "session/lan_book/lan_book.hpp"
#include "wires/lan_discovery/socket.hpp"

namespace pn::discovery {

namespace {

namespace asio = boost::asio;

// Owns shares of the hub and the relations, so a holder of devices() can go on using it after the
// DeviceDiscovery is gone.
class HubUnifiedDevices final : public UnifiedDevices {
 public:
  HubUnifiedDevices(std::shared_ptr<unified::UnifiedHub> hub, std::shared_ptr<peers::Relations> relations)
      : hub_(std::move(hub)), relations_(std::move(relations)) {}
  // The rows and the listener, as the desktop's device-list commands reach them.
  std::vector<UnifiedDevice> snapshot() override { return hub_->snapshot(relations_->revoked_devices()); }
  void set_listener(std::shared_ptr<UnifiedDeviceListener> l) override { hub_->set_listener(std::move(l)); }
  // A wiped friend ("contact." + account id) leaves the list as an ended
  // friendship does: its relay presence, its device rows and its placeholder.
  void drop_friend_rows(const std::string& contact_key) override {
    // With "contact.abc" the account is "abc", which then names the presence "acct:abc" and the
    // placeholder "friend:abc". A key without the prefix changes nothing.
    constexpr std::string_view kContact = "contact.";
    if (!contact_key.starts_with(kContact)) return;
    const std::string account = contact_key.substr(kContact.size());
    const auto now = hub_->clock().unix_now_ms();
    UnifiedChanges batch;
    {
      // One lock spans all three removals, so no other holder of the registry lock sees a friend
      // half dropped. The scope ends before emit, so the lock is not held while the changes go
      // out.
      auto reg = hub_->registry.lock();
      reg->drop_presence("acct:" + account, now, "friendship ended");
      for (const auto& key : reg->friend_rows(account, {})) {
        auto changes = reg->drop_friend_device(key, now);
        batch.insert(batch.end(), changes.begin(), changes.end());
      }
      auto removed = reg->remove_entry("friend:" + account, now);
      batch.insert(batch.end(), removed.begin(), removed.end());
    }
    hub_->emit(std::move(batch));
  }
  std::vector<std::string> device_ids() override { return hub_->device_ids(); }
  void set_server_presence(const std::string& device_id, bool online, const std::string& name) override {
    // An empty name means none was given, so the hub gets no name rather than a blank one.
    hub_->set_server_presence(device_id, online, name.empty() ? std::nullopt : std::optional(name));
  }

 private:
  std::shared_ptr<unified::UnifiedHub> hub_;
  std::shared_ptr<peers::Relations> relations_;
};

}  // namespace

// Members initialise in the order the header declares them, and later ones read earlier ones: hub_
// needs clock_, and targets_ needs book_ and addrs_. The initialisers read the members because the
// parameters have been moved from by then.
DeviceDiscovery::DeviceDiscovery(std::shared_ptr<DeviceDiscoveryContext> context,
                                 std::shared_ptr<peers::Relations> relations, DiscoveryParts parts,
                                 std::shared_ptr<Clock> clock, std::shared_ptr<lan_book::LanBookService> book)
    : context_(std::move(context)),
      relations_(std::move(relations)),
      clock_(std::move(clock)),
      hub_(std::make_shared<unified::UnifiedHub>(clock_)),
      lan_(std::make_shared<DiscoveryService>()),
      devices_(std::make_shared<HubUnifiedDevices>(hub_, relations_)),
      book_(std::move(book)),
      addrs_(parts.addrs ? parts.addrs : std::make_shared<InterfaceAddrSource>()),
      targets_(std::make_shared<UnicastTargets>(context_, relations_, hub_, book_, addrs_)),
      beacons_(std::make_shared<BeaconRows>(std::move(parts.beacons), hub_, relations_, std::move(parts.keys),
                                            clock_)),
      runtime_(std::move(parts.runtime)),
      identity_(std::move(parts.identity)),
      addresses_(std::move(parts.addresses)) {}

DeviceDiscovery::~DeviceDiscovery() { async_stop(); }

void DeviceDiscovery::start(SafeRuntime& runtime) {
  book_->start();
  auto task = runtime.spawn(unified::UnifiedHub::run_reaper(hub_, reaper_stop_));
  // The new handle is swapped in under the lock; a reaper left from an earlier start is aborted
  // after the lock is released.
  auto old = std::exchange(*reaper_.lock(), std::move(task));
  if (old) old->abort();
}

void DeviceDiscovery::async_stop() {
  // Nothing here lowers the flag again, so start belongs before this call. The handle stays in its
  // slot for wait_stopped to take.
  reaper_stop_->store(true);
  lan_->stop();
  auto reaper = reaper_.lock();
  if (*reaper) (*reaper)->abort();
}

void DeviceDiscovery::wait_stopped() {
  async_runtime::refuse_on_runtime_worker("waiting for the discovery reaper");
  // Taking the handle out lets the wait run without the lock, so async_stop is not blocked
  // meanwhile. A second call finds the slot empty and returns at once.
  std::optional<JoinHandle<void>> reaper = std::exchange(*reaper_.lock(), std::nullopt);
  if (reaper) (void)reaper->wait();
}

std::vector<UnifiedDevice> DeviceDiscovery::list() { return hub_->snapshot(relations_->revoked_devices()); }

std::shared_ptr<AccountBridge> DeviceDiscovery::bridge_over(std::shared_ptr<AccountBridgeContext> intake) const {
  // The host copies the intake first, since the bridge takes it by move below. Its unicast source
  // is made without dark, so friends' rows are not added to these targets.
  auto host = std::make_shared<ProgramHost>(context_, intake, DiscoveryParts{runtime_, identity_, addrs_}, clock_,
                                            targets_->source(false));
  return std::make_shared<AccountBridge>(std::move(intake), std::move(host), lan_, hub_, relations_, addresses_,
                                         clock_);
}

std::vector<asio::ip::address> DeviceDiscovery::unicast_targets(bool dark) { return targets_->pick(dark); }

std::shared_ptr<UnicastTargetSource> DeviceDiscovery::unicast_target_source(bool dark) const {
  return targets_->source(dark);
}

Result<std::shared_ptr<lan_discovery::DiscoverySocket>> DeviceDiscovery::open_socket(std::uint16_t port) {
  return lan_discovery::DiscoverySocket::open(port, addrs_, clock_, false);
}

}  // namespace pn::discovery
