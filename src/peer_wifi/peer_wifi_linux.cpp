#include "domain/named_mutex.hpp"
#include "peer_wifi/helpers.hpp"
#include "peer_wifi/peer_wifi.hpp"

namespace pn::desktop::peer_wifi {

namespace {

using pn::platform::peer_wifi::GroupCredentials;
using pn::platform::peer_wifi::PeerWifiEventSink;

// No Wi-Fi Direct or tethering service is reachable here: the probe reads
// no Wi-Fi radio, so the adapter reports that row of the snapshot table and
// refuses to host or join.
class PlatformPeerWifiAdapter final : public PeerWifiAdapter {
 public:
  explicit PlatformPeerWifiAdapter(PeerWifiCaps reading)
      : snapshot_("peer wifi snapshot lock", Snapshot{reading, derive_snapshot({}).lanes}) {}
  std::optional<PeerWifiCaps> status() override { return snapshot_.lock()->caps; }
  PeerWifiLanes lanes() override { return snapshot_.lock()->lanes; }
  Result<GroupCredentials> host_group(std::uint64_t) override {
    return fail(ErrorKind::Transport, "peer wifi: this machine cannot host a group");
  }
  Status join_group(const GroupCredentials&, std::uint64_t) override {
    return fail(ErrorKind::Transport, "peer wifi: this machine cannot join a group");
  }
  // Nothing is ever held, so there is nothing to tear down or report.
  Status release_group() override { return {}; }
  void set_sink(std::shared_ptr<PeerWifiEventSink> sink) override {
    std::shared_ptr<PeerWifiEventSink> old;
    {
      auto s = sink_.lock();
      old = std::exchange(*s, std::move(sink));
    }
  }

 private:
  Mutex<Snapshot> snapshot_;
  Mutex<std::shared_ptr<PeerWifiEventSink>> sink_{"peer wifi sink lock"};
};

Mutex<std::shared_ptr<PeerWifiAdapter>>& slot() {
  static auto* s = new Mutex<std::shared_ptr<PeerWifiAdapter>>("peer wifi adapter lock");
  return *s;
}

}  // namespace

PeerWifiCaps probe_peer_wifi_capability() { return derive_snapshot(ProbeResult{WifiRadioState::Absent, false}).caps; }

std::shared_ptr<PeerWifiAdapter> make_peer_wifi_adapter(PeerWifiCaps reading) {
  return std::make_shared<PlatformPeerWifiAdapter>(reading);
}

void set_shell_adapter(std::shared_ptr<PeerWifiAdapter> adapter) {
  std::shared_ptr<PeerWifiAdapter> old;
  {
    auto s = slot().lock();
    old = std::exchange(*s, std::move(adapter));
  }
}

std::shared_ptr<PeerWifiAdapter> shell_adapter() { return *slot().lock(); }

}  // namespace pn::desktop::peer_wifi
