#include "domain/named_mutex.hpp"
#include "peer_wifi/helpers.hpp"
#include "peer_wifi/peer_wifi.hpp"

namespace pn::desktop::peer_wifi {

namespace {

using pn::platform::peer_wifi::GroupCredentials;
using pn::platform::peer_wifi::PeerWifiSink;

// No Wi-Fi Direct or tethering service is reachable here: the probe reads
// no Wi-Fi radio, so the port reports that row of the snapshot table and
// refuses to host or join.
class PlatformPeerWifiPort final : public PeerWifiPort {
 public:
  explicit PlatformPeerWifiPort(PeerWifiCaps reading)
      : snapshot_("peer wifi snapshot lock", Snapshot{reading, derive_snapshot({}).lanes}) {}
  PeerWifiCaps status() override { return snapshot_.lock()->caps; }
  PeerWifiLanes lanes() override { return snapshot_.lock()->lanes; }
  std::optional<std::string> caps_extra() override { return std::nullopt; }
  Result<GroupCredentials> host_group(std::uint64_t) override {
    return fail(ErrorKind::Transport, "peer wifi: this machine cannot host a group");
  }
  Status join_group(const GroupCredentials&, std::uint64_t) override {
    return fail(ErrorKind::Transport, "peer wifi: this machine cannot join a group");
  }
  // Nothing is ever held, so there is nothing to tear down or report.
  Status teardown(std::uint64_t) override { return {}; }
  void set_sink(std::shared_ptr<PeerWifiSink> sink) override {
    std::shared_ptr<PeerWifiSink> old;
    {
      auto s = sink_.lock();
      old = std::exchange(*s, std::move(sink));
    }
  }

 private:
  Mutex<Snapshot> snapshot_;
  Mutex<std::shared_ptr<PeerWifiSink>> sink_{"peer wifi sink lock"};
};

Mutex<std::shared_ptr<PeerWifiPort>>& slot() {
  static auto* s = new Mutex<std::shared_ptr<PeerWifiPort>>("peer wifi adapter lock");
  return *s;
}

}  // namespace

PeerWifiCaps probe_peer_wifi_capability() { return derive_snapshot(ProbeResult{WifiRadioState::Absent, false}).caps; }

std::shared_ptr<PeerWifiPort> make_peer_wifi_adapter(PeerWifiCaps reading) {
  return std::make_shared<PlatformPeerWifiPort>(reading);
}

void set_shell_adapter(std::shared_ptr<PeerWifiPort> adapter) {
  std::shared_ptr<PeerWifiPort> old;
  {
    auto s = slot().lock();
    old = std::exchange(*s, std::move(adapter));
  }
}

std::shared_ptr<PeerWifiPort> shell_adapter() { return *slot().lock(); }

}  // namespace pn::desktop::peer_wifi
