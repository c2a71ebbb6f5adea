#include "session/discovery/device_discovery.hpp"

#include "services/discovery/service.hpp"
#include "services/discovery/unified/hub.hpp"

namespace pn::discovery {

namespace {

class HubUnifiedDevices final : public UnifiedDevices {
 public:
  HubUnifiedDevices(std::shared_ptr<unified::UnifiedHub> hub, std::shared_ptr<DeviceDiscoveryContext> context)
      : hub_(std::move(hub)), context_(std::move(context)) {}
  // The rows and the listener, as the desktop's device-list commands reach them.
  std::vector<UnifiedDevice> snapshot() override { return hub_->snapshot(context_->revoked_devices()); }
  void set_listener(std::shared_ptr<UnifiedDeviceListener> l) override { hub_->set_listener(std::move(l)); }
  // A wiped friend ("contact." + account id) leaves the list as an ended
  // friendship does: its relay presence, its device rows and its placeholder.
  void drop_friend_rows(const std::string& contact_key) override {
    constexpr std::string_view kContact = "contact.";
    if (!contact_key.starts_with(kContact)) return;
    const std::string account = contact_key.substr(kContact.size());
    const auto now = hub_->clock().unix_now_ms();
    UnifiedChanges batch;
    {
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
    hub_->set_server_presence(device_id, online, name.empty() ? std::nullopt : std::optional(name));
  }

 private:
  std::shared_ptr<unified::UnifiedHub> hub_;
  std::shared_ptr<DeviceDiscoveryContext> context_;
};

}  // namespace

DeviceDiscovery::DeviceDiscovery(std::shared_ptr<DeviceDiscoveryContext> context, std::shared_ptr<Clock> clock)
    : context_(std::move(context)),
      hub_(std::make_shared<unified::UnifiedHub>(std::move(clock))),
      lan_(std::make_shared<DiscoveryService>()),
      devices_(std::make_shared<HubUnifiedDevices>(hub_, context_)) {}

DeviceDiscovery::~DeviceDiscovery() { async_stop(); }

void DeviceDiscovery::start(SafeRuntime& runtime) {
  auto task = runtime.spawn(unified::UnifiedHub::run_reaper(hub_, reaper_stop_));
  auto old = std::exchange(*reaper_.lock(), std::move(task));
  if (old) old->abort();
}

void DeviceDiscovery::async_stop() {
  reaper_stop_->store(true);
  lan_->stop();
  auto reaper = reaper_.lock();
  if (*reaper) (*reaper)->abort();
}

void DeviceDiscovery::wait_stopped() {
  std::optional<JoinHandle<void>> reaper = std::exchange(*reaper_.lock(), std::nullopt);
  if (reaper) (void)reaper->wait();
}

std::vector<UnifiedDevice> DeviceDiscovery::list() { return hub_->snapshot(context_->revoked_devices()); }

}  // namespace pn::discovery
