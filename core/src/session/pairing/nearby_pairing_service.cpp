/*
 * Starts and answers nearby pairings over the LAN and starts them over BLE, joining the pairing
 * service to the program's context through small adapters. A scanned code works in two steps: its
 * hooks stage a session in pending_ under a pairing id, then take it out by that id to dial.
 * show_link is the other half, arming an engine whose nonce goes into the link. start_receiver
 * accepts LAN connections and serves each in its own task. Long-lived tasks and hooks hold the
 * service weakly and check that it still exists before they use it.
 */
#include "session/pairing/nearby_pairing_service.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>

#include "domain/crypto/encoding.hpp"
#include "obs/log/log.hpp"
#include "obs/log/targets.hpp"
#include "platform/async_runtime/safe_runtime.hpp"
#include "platform/net/socket_addr.hpp"
#include "platform/net_bind/net_bind.hpp"
#include "services/pairing/engine/messages.hpp"
#include "services/pairing/live/confirm_cancel.hpp"
#include "services/quick_share/link.hpp"
#include "services/quick_share/quick_share.hpp"
#include "transports/lan/control_net.hpp"

namespace pn::nearby_pairing {

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

constexpr std::string_view kNoLaneForCode =
    "this pairing code carries no network address, so it can only be reached over Bluetooth — turn Bluetooth on, or "
    "ask for a code from a device on Wi-Fi";

PnError unprovisioned() { return PnError::keystore("Nearby device identity unprovisioned (no device key / TLS cert)"); }

// Fills in what the context leaves blank each time it is asked: an empty name becomes the host
// name, or a fixed one if that is missing, and an empty type becomes "desktop". Without an
// identity it returns nothing and invents no keys.
class ContextIdentity final : public pairing::LocalIdentitySource {
 public:
  explicit ContextIdentity(std::shared_ptr<NearbyPairingContext> c) : context_(std::move(c)) {}
  std::optional<pairing::LocalIdentity> local_identity() override {
    auto me = context_->local_identity();
    if (!me) return std::nullopt;
    if (me->name.empty()) {
      char host[256] = {};
      // The buffer starts zeroed and its last byte is withheld from gethostname, so a name cut at
      // 255 characters is still terminated.
      me->name = ::gethostname(host, sizeof host - 1) == 0 && host[0] ? host : "pellun";
    }
    if (me->device_type.empty()) me->device_type = "desktop";
    return me;
  }

 private:
  const std::shared_ptr<NearbyPairingContext> context_;
};

class ContextPairedDevices final : public PairedDeviceHook {
 public:
  explicit ContextPairedDevices(std::shared_ptr<NearbyPairingContext> c) : context_(std::move(c)) {}
  void merge_paired_device(const std::string& peer_id) override { context_->merge_paired_device(peer_id); }

 private:
  const std::shared_ptr<NearbyPairingContext> context_;
};

class ContextVisibility final : public PairingVisibility {
 public:
  explicit ContextVisibility(std::shared_ptr<NearbyPairingContext> c) : context_(std::move(c)) {}
  bool discoverable() override { return context_->discoverable(); }
  bool related_to(const std::string& device_id) override { return context_->related_to(device_id); }

 private:
  const std::shared_ptr<NearbyPairingContext> context_;
};

// Takes everything by value because it runs as a detached task, after the accept loop has moved
// on. An error ends this one connection and is only logged.
asio::awaitable<void> serve_one(std::shared_ptr<PairingService> svc, std::shared_ptr<pairing::LocalIdentitySource> identity,
                                tcp::socket sock, tcp::endpoint from) {
  auto served = co_await pairing::serve_lan_connection(std::move(svc), std::move(identity), std::move(sock), from);
  if (!served)
    log::info(log_targets::svc_pairing, {{"error", served.error().display()}},
              "a LAN control connection ended with an error");
}

// The service is locked only once an accept returns and released before the next wait, so the loop
// does not keep it alive. If the service is gone or stopped by then, the loop ends and drops the
// connection just accepted.
asio::awaitable<void> accept_pairings(std::weak_ptr<NearbyPairingService> weak,
                                      std::shared_ptr<transports::lan::ControlListener> listener,
                                      std::shared_ptr<NearbyPairingContext> context, std::shared_ptr<PairingService> pairing) {
  for (;;) {
    auto accepted = co_await listener->accept_raw();
    auto svc = weak.lock();
    if (!svc || svc->stopped()) co_return;
    // An accept error ends the loop for good; nothing here retries, so receiving again takes
    // another start_receiver.
    if (!accepted) {
      log::warn(log_targets::svc_pairing, {{"error", accepted.error().display()}},
                "the LAN control port stopped accepting connections");
      co_return;
    }
    auto [socket, peer] = std::move(*accepted);
    // Spawned rather than awaited, so one slow pairing does not keep other peers from being
    // accepted.
    context->spawn(serve_one(pairing, svc->identity(), std::move(socket), peer));
  }
}

// Turns the dial into a task without a result, as spawn requires; the dial's own status is
// discarded here.
asio::awaitable<void> dial_staged(std::shared_ptr<PairingService> svc, std::shared_ptr<transports::lan::ControlDialer> d,
                                  pairing::SendingSession session, tcp::endpoint target) {
  (void)co_await pairing::run_lan_dial(std::move(svc), std::move(d), std::move(session), target);
}

}  // namespace

// Lets the pairing flow reach the service without owning it. Once the service is gone, starting a
// session fails as cancelled, the lookups return nothing and the other calls do nothing.
class NearbyPairingService::FlowHooks final : public nearby::PairingFlowHooks {
 public:
  explicit FlowHooks(std::weak_ptr<NearbyPairingService> s) : service_(std::move(s)) {}

  // Prepares a session but dials nothing: it waits in pending_ until spawn_lan_initiator is called
  // with the id returned here. Identity and listener are checked first, so a failure leaves
  // nothing staged.
  Result<std::string> begin_initiator_from_qr(const nearby::PairingQr& qr, const std::string&) override {
    auto s = service_.lock();
    if (!s) return fail(ErrorKind::Cancelled, "the core session is gone");
    auto me = s->identity()->local_identity();
    if (!me) return fail(unprovisioned());
    auto listener = s->pairing_->listener();
    if (!listener) return std::unexpected(listener.error().to_pn_error());
    s->pairing_->set_local_id(pairing::device_id_of(me->device_pub));
    auto session = pairing::new_session(pairing::PairingMode::Qr, *me, {*listener, s->clock_, &s->pairing_->sas_counter()});
    // The peer must prove the key, certificate and nonce the code promised.
    session.engine->lock()->stage_expected(qr.dk, qr.fp, qr.n);
    // Copied before the session is moved into the map.
    std::string id = session.pairing_id;
    s->pending_.lock()->insert_or_assign(id, std::move(session));
    return id;
  }
  // Taking the session out under the lock means an id is dialled at most once. An id that is
  // unknown, already used or cleared by async_stop is ignored without an error.
  void spawn_lan_initiator(const tcp::endpoint& peer, const std::string& pairing_id) override {
    auto s = service_.lock();
    if (!s) return;
    std::optional<pairing::SendingSession> session;
    {
      auto p = s->pending_.lock();
      auto it = p->find(pairing_id);
      if (it == p->end()) return;
      session = std::move(it->second);
      p->erase(it);
    }
    // Dialled at the port given: discovery's dial puts an IPv4 peer on the
    // control port, and an IPv6 address keeps the port its code named.
    s->context_->spawn(dial_staged(s->pairing_, std::make_shared<transports::lan::ControlDialer>(s->clock_),
                                   std::move(*session), peer));
  }
  void record_verified_addr(const std::string& device_id, const tcp::endpoint& addr) override {
    if (auto s = service_.lock()) s->addrs_->record_verified_addr(device_id, addr);
  }
  void record_candidate_addr(const std::string& device_id, const tcp::endpoint& addr) override {
    if (auto s = service_.lock()) s->addrs_->record_candidate_addr(device_id, addr);
  }
  std::optional<tcp::endpoint> verified_addr(const std::string& device_id) override {
    auto s = service_.lock();
    return s ? s->addrs_->verified_addr(device_id) : std::nullopt;
  }
  void forget_addrs(const std::string& device_id) override {
    if (auto s = service_.lock()) s->addrs_->forget_addrs(device_id);
  }
  std::optional<std::int64_t> verified_since_ms(const std::string& device_id) override {
    auto s = service_.lock();
    return s ? s->addrs_->verified_since_ms(device_id) : std::nullopt;
  }

 private:
  const std::weak_ptr<NearbyPairingService> service_;
};

// The later initialisers read the members context_, pairing_ and clock_, not the parameters, which
// have been moved from by then. Those members must therefore stay declared before addrs_ and ble_,
// since members are initialised in declaration order.
NearbyPairingService::NearbyPairingService(std::shared_ptr<NearbyPairingContext> context,
                                           std::shared_ptr<PairingService> pairing,
                                           std::shared_ptr<peers::Addresses> addresses, std::shared_ptr<Clock> clock,
                                           std::weak_ptr<wires::ble::BleControlService> ble,
                                           std::shared_ptr<ble_service::DeviceRows> rows)
    : context_(std::move(context)),
      pairing_(std::move(pairing)),
      addresses_(std::move(addresses)),
      clock_(std::move(clock)),
      addrs_(std::make_shared<PairingRecordAddrs>(pairing_, clock_)),
      ble_(std::make_shared<BlePairing>(context_, pairing_, std::make_shared<ContextIdentity>(context_), std::move(ble),
                                        std::move(rows))) {
  pairing_->set_visibility(std::make_shared<ContextVisibility>(context_));
}

void NearbyPairingService::start() { stopped_.store(false); }

// Drops the sessions that were staged but not yet dialled; those already handed to a task are not
// touched. The accept loop sees the flag when its current accept returns.
void NearbyPairingService::async_stop() {
  stopped_.store(true);
  pending_.lock()->clear();
}

std::shared_ptr<pairing::LocalIdentitySource> NearbyPairingService::identity() {
  return std::make_shared<ContextIdentity>(context_);
}

// The hook that puts a new pairing into the device books is installed here and not in the
// constructor, so it is absent until a listener is set.
void NearbyPairingService::set_listener(std::shared_ptr<PairingListener> listener) {
  pairing_->set_listener(std::move(listener));
  pairing_->set_paired_device_hook(std::make_shared<ContextPairedDevices>(context_));
}

Result<std::string> NearbyPairingService::show_link() {
  // Loopback or an unspecified address reaches no scanner.
  std::optional<tcp::endpoint> lan;
  if (auto a = context_->advertised_lan_addr();
      a && !a->address().is_unspecified() && net_bind::classify_ip(a->address()) != 0)
    lan = *a;
  // This program puts no BLE beacon on the air, so without a LAN address
  // nothing could carry the code to a scanner.
  if (!lan)
    return fail(ErrorKind::NoRadioAvailable,
                "this device has no reachable LAN address and no BLE beacon on the air — connect to Wi-Fi, or turn "
                "Bluetooth on and make this device visible");
  auto me = identity()->local_identity();
  if (!me) return fail(unprovisioned());
  pairing_->set_local_id(pairing::device_id_of(me->device_pub));
  auto listener = pairing_->listener();
  if (!listener) return std::unexpected(listener.error().to_pn_error());
  auto armed = pairing::arm_offer(*me, {*listener, clock_, &pairing_->sas_counter()});
  const std::string address = platform::net::socket_addr_text(*lan);
  // The nonce in the link must be that of the engine stored as armed just below, since a scanner
  // expects the peer to prove it. Each further call arms a new engine in place of the last, so an
  // earlier link names a nonce the armed engine no longer has.
  const auto nonce = armed.engine->lock()->nonce();
  *pairing_->armed.lock() = armed.engine;
  return pairing::pairing_link(address, me->name, me->device_type, me->device_pub, me->tls_fp, nonce);
}

// Pairs with a device already known by id, with words to compare on both sides. Identity,
// listener, address and id form are all checked before a session is made, so a refused call leaves
// no session behind.
Result<std::string> NearbyPairingService::begin(const std::string& peer_device_id) {
  auto me = identity()->local_identity();
  if (!me) return fail(unprovisioned());
  auto listener = pairing_->listener();
  if (!listener) return std::unexpected(listener.error().to_pn_error());
  pairing_->set_local_id(pairing::device_id_of(me->device_pub));
  // Three sources are tried in turn: the pairing service's address for the peer, then its
  // unverified one, then the peers service's book. The first that answers wins, even if a later
  // one differs.
  std::optional<tcp::endpoint> target = pairing_->peer_addr(peer_device_id);
  if (!target) target = pairing_->unverified_addr(peer_device_id);
  if (!target) target = addresses_->book_control_addr(peer_device_id);
  // An id nobody knows fails as unknown, whatever its form.
  if (!target) return fail(PnError::protocol(fmt::format("nearby pairing: unknown device {}", peer_device_id)));
  // 64 hex characters are the 32 bytes of a SHA-256; the length is tested as well because shorter
  // hex could decode too.
  if (peer_device_id.size() != 64 || !encoding::from_hex(peer_device_id))
    return fail(PnError::protocol("nearby pairing: peer_device_id must be 64 hex chars (SHA-256)"));
  auto session = pairing::new_session(pairing::PairingMode::Sas, *me, {*listener, clock_, &pairing_->sas_counter()});
  std::string advertised = peer_device_id;
  // Upper-case hex is accepted and lowered, so "AB12..." is set on the engine as "ab12...". The
  // lambda takes unsigned char because tolower is undefined for negative values other than EOF.
  std::transform(advertised.begin(), advertised.end(), advertised.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  session.engine->lock()->set_advertised_device_id(std::move(advertised));
  auto executor = context_->executor();
  if (!executor) return fail(ErrorKind::Cancelled, "the core session is gone");
  // Only the address is passed on; the port found with it is not used.
  return pairing::spawn_nearby_dial(*executor, std::make_shared<transports::lan::ControlDialer>(clock_),
                                    pairing_, std::move(session), target->address());
}

// Parsed here just to learn whether the code names a socket address; the whole text then goes to
// sender_from_qr. With an address the session is staged and dialled, without one the call always
// fails.
Result<std::string> NearbyPairingService::begin_from_qr(const std::string& qr_text) {
  auto qr = nearby::parse_pairing_qr(qr_text);
  if (!qr) return fail(qr.error());
  if (auto addr = quick_share::parse_socket_addr(qr->a)) {
    // One hooks object serves both steps: the id returned from the first is what the second uses
    // to find the staged session.
    auto hooks = flow_hooks();
    // The session must see the peer prove the key, certificate and nonce the code promised.
    auto id = nearby::sender_from_qr(qr_text, *hooks);
    if (!id) return fail(id.error());
    // An IPv4 peer is dialled on its control port, an IPv6 one at the port it came with.
    return nearby::spawn_nearby_dial(*hooks, *addr, *id);
  }
  const bool empty = qr->a.empty();
  log::warn(log_targets::svc_pairing, {{"empty", empty ? "true" : "false"}},
            "scanned QR names no dialable network address — falling back to a Bluetooth dial derived from the code");
  // No Bluetooth LE link table exists in this program, so the fallback has no lane.
  PnError error = empty ? PnError(ErrorKind::NoRadioAvailable, std::string(kNoLaneForCode))
                        : PnError::invalid_argument("nearby pairing: bad QR address: invalid socket address syntax");
  log::warn(log_targets::svc_pairing, {{"err", error.display()}},
            "the Bluetooth fallback has no lane either — this scan cannot start");
  return fail(std::move(error));
}

// The id returned means only that the dial has begun; the ceremony starts later, when BlePairing
// is told the link is up. The radio address comes from where the alias was last seen, and a failed
// lookup ends the call before a session exists.
Result<std::string> NearbyPairingService::begin_over_ble(const std::string& device_id) {
  auto me = identity()->local_identity();
  if (!me) return fail(unprovisioned());
  auto listener = pairing_->listener();
  if (!listener) return std::unexpected(listener.error().to_pn_error());
  auto radio_addr = context_->ble_address_for_alias(device_id);
  if (!radio_addr) return fail(radio_addr.error());
  auto session = pairing::new_session(pairing::PairingMode::Sas, *me, {*listener, clock_, &pairing_->sas_counter()});
  return ble_->start(*radio_addr, std::move(session));
}

Status NearbyPairingService::confirm_sas(const std::string& pairing_id, const std::vector<std::string>& words) {
  // Cleared before the words are checked, and so also when they turn out wrong. The guard's lock
  // is released at the end of this statement, before confirm_pairing runs.
  pairing_->unpaired_guard.lock()->clear();
  return pairing::confirm_pairing(*pairing_, pairing_id, words);
}

void NearbyPairingService::cancel(const std::string& pairing_id) { pairing::cancel_pairing(*pairing_, pairing_id); }

// Waits for queued pairing lines to go out, for at most `limit`. It blocks the calling thread,
// hence the refusal on runtime workers. True means nothing was left; false means the time ran out
// and lines remained.
bool NearbyPairingService::drain_lines(std::chrono::milliseconds limit) {
  async_runtime::refuse_on_runtime_worker("draining the pairing lines");
  const std::size_t left = pairing_->outgoing_lines->pending();
  if (left == 0) return true;
  if (pairing_->outgoing_lines->wait_drained(limit)) return true;
  // Counted again, since some of the lines may have gone out during the wait.
  log::warn(log_targets::svc_pairing, {{"lines", std::to_string(pairing_->outgoing_lines->pending())}},
            "closing with pairing lines its peers were never sent");
  return false;
}

Result<tcp::endpoint> NearbyPairingService::start_receiver(std::optional<tcp::endpoint> bind) {
  auto executor = context_->executor();
  if (!executor) return fail(ErrorKind::Cancelled, "the core session is gone");
  transports::lan::ControlNet net;
  auto listener =
      net.bind_listener(*executor, bind.value_or(tcp::endpoint(asio::ip::address_v4::any(), kPairingLanPort)));
  if (!listener) return std::unexpected(listener.error());
  // The bound address is read back and returned, so a caller that asked for port 0 learns the port
  // the system chose. The loop is spawned only after this succeeds, so a failed call leaves none
  // running.
  auto local = (*listener)->local_addr();
  if (!local) return std::unexpected(local.error());
  // weak_from_this gives an empty pointer unless a shared_ptr owns the service; the loop would
  // then end at its first accept.
  context_->spawn(accept_pairings(weak_from_this(), *listener, context_, pairing_));
  return *local;
}

// Each call makes a new object, but all of them act on the same staged sessions and address
// records of this service.
std::shared_ptr<nearby::PairingFlowHooks> NearbyPairingService::flow_hooks() {
  return std::make_shared<FlowHooks>(weak_from_this());
}

}  // namespace pn::nearby_pairing
