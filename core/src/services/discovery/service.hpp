#pragma once
// Account LAN discovery: the lifecycle of one run (socket, advert sender
// and receiver), the hub through which the loops report to the page's
// listener, and the gate on the advert's multicast leg. The session owns
// one DiscoveryService and reaches it through its discovery verbs.

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/ip/tcp.hpp>

#include "domain/named_mutex.hpp"
#include "platform/async_runtime/safe_runtime.hpp"
#include "services/discovery/engine/service/loops.hpp"
#include "ports/discovery_listener.hpp"

namespace pn::discovery {

// Everything a start reads of this device; NoAccount when a part is missing.
struct AdvertIdentity {
  std::string account_id;
  crypto::PublicKey32 account_pub{};
  crypto::SecretKey32 signing_seed;
  SignedCertBody self_cert;
  std::string tls_fingerprint;
};

// The session as discovery sees it; held weakly by every task.
class DiscoveryHost {
 public:
  virtual ~DiscoveryHost() = default;
  virtual SafeRuntime& discovery_runtime() = 0;
  virtual std::shared_ptr<Clock> discovery_clock() = 0;
  virtual std::shared_ptr<lan_discovery::LocalAddrSource> local_addrs() = 0;
  virtual std::optional<AdvertIdentity> advert_identity() = 0;
  virtual std::shared_ptr<UnicastTargetSource> unicast_targets() = 0;
  virtual std::uint64_t lifecycle_edge() = 0;
  // The multicast-leg gate's two probes.
  virtual bool nearby_visible() = 0;
  virtual bool dark_beacon_emitting() = 0;
  // The account bridge: a sibling's advert turned into a LAN sighting;
  // true when it took it. Later, its loss.
  virtual bool bridge_sight(const std::string& device_id, const boost::asio::ip::tcp::endpoint& control) = 0;
  virtual void bridge_lost(const std::string& device_id) = 0;
  virtual std::uint16_t discovery_port() { return lan_discovery::kDiscoveryPort; }
};

// The bridge's live table: who the hub handed over, and whether it was taken.
struct AccountBridgeState {
  struct Entry {
    boost::asio::ip::tcp::endpoint control;
    std::optional<std::int64_t> since;
    bool taken = false;
  };
  Mutex<std::map<std::string, Entry>> live{"account bridge live lock"};
};

class DiscoveryHub final : public DiscoveryListener {
 public:
  DiscoveryHub(std::weak_ptr<DiscoveryHost> host, std::shared_ptr<DiscoveryListener> page,
               std::shared_ptr<AccountBridgeState> bridge)
      : host_(std::move(host)), page_(std::move(page)), bridge_(std::move(bridge)) {}
  void on_peer_appeared(AcceptedAdvert advert) override;
  void on_peer_lost(std::string device_id) override;
  void on_discovery_stopped(PnError error) override;

 private:
  std::weak_ptr<DiscoveryHost> host_;
  std::shared_ptr<DiscoveryListener> page_;
  std::shared_ptr<AccountBridgeState> bridge_;
};

// Whether the advert may go out by multicast: withheld only while the device
// is not nearby-visible and a dark beacon carries its presence.
class MulticastLegGate {
 public:
  explicit MulticastLegGate(std::weak_ptr<DiscoveryHost> host) : host_(std::move(host)) {}
  bool should_withhold();

 private:
  std::weak_ptr<DiscoveryHost> host_;
  std::atomic<std::uint8_t> state_{0};  // 0 undecided, 1 emitting, 2 withheld
};

class GatedTransport final : public lan_discovery::DiscoveryTransport {
 public:
  GatedTransport(std::shared_ptr<lan_discovery::DiscoveryTransport> inner, std::shared_ptr<MulticastLegGate> gate)
      : inner_(std::move(inner)), gate_(std::move(gate)) {}
  Status send_multicast(std::span<const std::uint8_t> bytes) override;
  Status send_unicast(std::span<const std::uint8_t> bytes, const boost::asio::ip::address& to) override {
    return inner_->send_unicast(bytes, to);
  }
  boost::asio::awaitable<Result<std::optional<lan_discovery::Datagram>>> recv_timeout(
      std::chrono::milliseconds timeout) override {
    return inner_->recv_timeout(timeout);
  }
  Status recreate() override { return inner_->recreate(); }

 private:
  std::shared_ptr<lan_discovery::DiscoveryTransport> inner_;
  std::shared_ptr<MulticastLegGate> gate_;
};

struct LiveDiscovery {
  StopFlag stop = std::make_shared<std::atomic<bool>>(false);
  std::atomic<bool> running{false};
  SharedReplayGuard guard = std::make_shared<Mutex<AdvertReplayGuard>>("advert replay guard lock");
  Mutex<std::vector<JoinHandle<void>>> tasks{"tasks lock"};
  void stop_all();
  bool is_running() const { return running.load() && !stop->load(); }
};

// Opens the discovery endpoint; tests may open something else.
using SocketOpener = std::function<Result<std::shared_ptr<lan_discovery::DiscoveryTransport>>(
    std::uint16_t port, std::shared_ptr<lan_discovery::LocalAddrSource>, std::shared_ptr<Clock>)>;

class DiscoveryService {
 public:
  explicit DiscoveryService(SocketOpener opener = {});

  Status start(const std::shared_ptr<DiscoveryHost>& host, std::shared_ptr<DiscoveryListener> listener);
  void stop();
  bool is_discovering();
  // What a restart stops and starts: by default the advert loops alone; the
  // session gives its own start and stop, which bring up every part.
  struct RestartActions {
    std::function<Status(std::shared_ptr<DiscoveryListener>)> start;
    std::function<void()> stop;
  };
  // After an account change or a wipe: runs again with the last listener,
  // or stops until an identity returns.
  void restart(const std::shared_ptr<DiscoveryHost>& host, bool has_identity, const RestartActions& actions = {});
  // Tests open a fake socket in place of the discovery port.
  void replace_socket_opener(SocketOpener opener) { *opener_.lock() = std::move(opener); }
  // The certificate the running adverts carry; replaced when re-signed.
  void replace_advert_cert(SignedCertBody cert);
  // Whether a start made a hub that still lives (inbound contacts count then).
  bool has_hub() { return inbound_hub_.lock()->lock() != nullptr; }

  const std::shared_ptr<AccountBridgeState> bridge = std::make_shared<AccountBridgeState>();

 private:
  struct RestartHook {
    std::weak_ptr<DiscoveryHost> host;
    std::shared_ptr<DiscoveryListener> listener;
  };
  Mutex<SocketOpener> opener_{"discovery socket opener lock"};
  Mutex<std::shared_ptr<LiveDiscovery>> live_{"live_discovery lock"};
  Mutex<std::shared_ptr<CertHolder>> cert_holder_{"live_advert_cert lock"};
  Mutex<std::shared_ptr<RestartHook>> restart_hook_{"discovery restart lock"};
  Mutex<std::weak_ptr<DiscoveryHub>> inbound_hub_{"inbound sighting cell lock"};
  std::atomic<bool> resume_pending_{false};
};

}  // namespace pn::discovery
