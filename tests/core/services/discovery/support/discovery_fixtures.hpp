#pragma once
// Devices of one account with certificates, and a DiscoveryTransport that
// records sends and plays queued datagrams on the test's ManualClock.

#include <deque>
#include <mutex>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/ip/udp.hpp>

#include "domain/crypto/encoding.hpp"
#include "domain/crypto/primitives.hpp"
#include "identity/cert/device_cert.hpp"
#include "services/discovery/engine/service/loops.hpp"
#include "wires/lan_discovery/socket.hpp"

namespace pn::test {

struct TestAccount {
  crypto::Ed25519KeyPair account = crypto::generate_ed25519_keypair();
  std::string id() const { return encoding::to_hex(crypto::sha256(account.public_key)); }
};

struct TestDevice {
  crypto::Ed25519KeyPair key = crypto::generate_ed25519_keypair();
  SignedCertBody cert;
  std::string fingerprint;
  std::string device_id() const { return encoding::to_hex(crypto::sha256(key.public_key)); }

  explicit TestDevice(const TestAccount& a, std::string name = "dev") {
    CertBody body;
    body.aid = a.account.public_key;
    body.did = key.public_key;
    body.name = std::move(name);
    body.type = "desktop";
    body.enrolled = 1;
    cert = sign_device_cert(body, a.account.seed);
    fingerprint = encoding::to_hex(crypto::sha256(key.public_key)).substr(0, 62) + "ff";
  }
};

inline std::shared_ptr<discovery::AdvertContext> context_for(const TestAccount& a, const TestDevice& d,
                                                             std::shared_ptr<Clock> clock) {
  auto ctx = std::make_shared<discovery::AdvertContext>();
  ctx->account_id = a.id();
  ctx->own_fingerprint = d.fingerprint;
  ctx->cert = std::make_shared<discovery::CertHolder>("advert cert holder lock", d.cert);
  ctx->account_pub = a.account.public_key;
  ctx->signing_seed = d.key.seed;
  ctx->clock = std::move(clock);
  return ctx;
}

class FakeTransport final : public lan_discovery::DiscoveryTransport {
 public:
  explicit FakeTransport(std::shared_ptr<Clock> clock) : clock_(std::move(clock)) {}

  std::vector<std::string> multicast;
  std::vector<std::pair<boost::asio::ip::address, std::string>> unicast;
  std::deque<lan_discovery::Datagram> inbox;
  std::vector<boost::asio::ip::address> failing_targets;
  int multicast_failures = 0;  // the next n multicast sends fail
  int recreates = 0;
  std::optional<PnError> recreate_error;

  mutable std::mutex mutex;  // the loops may run on two threads
  std::size_t multicast_count() const {
    std::lock_guard l(mutex);
    return multicast.size();
  }

  void deliver(const std::string& text, const std::string& from_ip, std::uint16_t port = 53317) {
    std::lock_guard l(mutex);
    inbox.push_back({std::vector<std::uint8_t>(text.begin(), text.end()),
                     boost::asio::ip::udp::endpoint(boost::asio::ip::make_address(from_ip), port)});
  }

  Status send_multicast(std::span<const std::uint8_t> b) override {
    std::lock_guard l(mutex);
    if (multicast_failures > 0) {
      --multicast_failures;
      return fail(ErrorKind::Transport, "send multicast: Network is unreachable");
    }
    multicast.emplace_back(b.begin(), b.end());
    return {};
  }
  Status send_unicast(std::span<const std::uint8_t> b, const boost::asio::ip::address& to) override {
    std::lock_guard l(mutex);
    for (const auto& f : failing_targets)
      if (f == to) return fail(ErrorKind::Transport, "send unicast advert to {}: refused", to.to_string());
    unicast.emplace_back(to, std::string(b.begin(), b.end()));
    return {};
  }
  boost::asio::awaitable<Result<std::optional<lan_discovery::Datagram>>> recv_timeout(
      std::chrono::milliseconds timeout) override {
    if (take_empty()) co_await clock_->sleep_for(timeout);
    std::lock_guard l(mutex);
    if (inbox.empty()) co_return std::optional<lan_discovery::Datagram>{};
    auto d = std::move(inbox.front());
    inbox.pop_front();
    co_return std::optional(std::move(d));
  }
  bool take_empty() {
    std::lock_guard l(mutex);
    return inbox.empty();
  }
  Status recreate() override {
    std::lock_guard l(mutex);
    ++recreates;
    if (recreate_error) return fail(*recreate_error);
    return {};
  }

 private:
  std::shared_ptr<Clock> clock_;
};

struct RecordingListener final : DiscoveryListener {
  // Touched from the loops' thread; read by the test once they wait.
  std::vector<AcceptedAdvert> appeared;
  std::vector<std::string> lost;
  std::vector<PnError> stopped;
  void on_peer_appeared(AcceptedAdvert a) override { appeared.push_back(std::move(a)); }
  void on_peer_lost(std::string id) override { lost.push_back(std::move(id)); }
  void on_discovery_stopped(PnError e) override { stopped.push_back(std::move(e)); }
};

}  // namespace pn::test
