// The receiver start: this device's identity gathered into the accept
// context, the receiver's shared state built over the session's stores, and
// the hooks its connections call: the key-exchange entry, the pairing lines
// of the control port, the certless hello's records, the receive guidance,
// the pair-state carriers and the history notice.
#include <chrono>
#include <set>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <fmt/format.h>

#include "domain/crypto/encoding.hpp"
#include "domain/crypto/kex.hpp"
#include "domain/crypto/primitives.hpp"
#include "obs/log/log.hpp"
#include "services/nearby/recv/certless_hello.hpp"
#include "services/pairing/live/receiver.hpp"
#include "services/pairing/live/wire.hpp"
#include "services/quick_share/quick_share.hpp"
#include "services/sessions/guidance/service/path_ask.hpp"
#include "services/sessions/receiver/receive_history.hpp"
#include "services/sessions/receiver/session_errors.hpp"
#include "session/friends/friends.hpp"
#include "session/receive_drivers/receive_drivers.hpp"
#include "session/receive_drivers/receive_side.hpp"
#include "services/nearby/recv/webrtc_answerer.hpp"

namespace pn::receive_drivers {

namespace {

namespace asio = boost::asio;

void diag(const std::string& line) {
  const std::string text = line + "\n";
  std::fputs(text.c_str(), stderr);
}

// The key-exchange entry of one accepted connection, holding the service
// and what the context gave it to hold while the connection is served.
class KexEntry final : public sessions::CertKexEntry {
 public:
  KexEntry(std::shared_ptr<ReceiveDrivers> drivers, std::shared_ptr<ReceiveSide> side, std::shared_ptr<void> hold)
      : drivers_(std::move(drivers)), side_(std::move(side)), hold_(std::move(hold)) {}
  asio::awaitable<Status> serve_cert_kex_hello(ControlTransportHandle transport, std::string device,
                                               control::SessionHello hello, ControlWireKind) override {
    SameAccountReceiveInput input{std::move(transport), std::move(device), std::move(hello)};
    auto op = drivers_->run_same_account(std::move(input));
    co_return co_await std::move(op);
  }
  asio::awaitable<Status> serve_candidates(ControlTransportHandle transport, control::Candidates candidates,
                                           std::optional<std::array<std::uint8_t, 16>> salt,
                                           std::optional<sessions::SaltMac> salt_mac) override {
    const std::string peer = side_->lan_peer_of_salt(salt, salt_mac);
    const auto source = transport->peer_addr();
    if (peer == kLanUnresolved || !source) {
      diag("[pellun/nearby] LAN Candidates from an unattributable source (no paired peer for the source IP, or its "
           "seal-salt advert did not authenticate) — sending unknown-peer NACK");
      // A failed write changes nothing: the connection ends either way.
      const ControlMessage nack(control::UnknownPeer{candidates.session_id});
      (void)co_await transport->send(nack);
      co_return fail(PnError::unknown_device(source ? source->address().to_string() : std::string("unknown")));
    }
    diag(fmt::format("[pellun/nearby] LAN Candidates from {} → candidate-driven receive over the LAN control conn",
                     peer.substr(0, 16)));
    if (!side_->deps.quick_share->record_for_peer(peer))
      side_->deps.pairing->record_peer_addr(peer, asio::ip::tcp::endpoint(source->address(), kPairingLanPort),
                                            std::nullopt);
    NearbyReceiveInput input{std::move(transport), peer, std::move(candidates), std::nullopt};
    if (salt) {
      input.salt_advert = control::SealSaltAdv{encoding::to_hex(*salt), std::nullopt, std::nullopt};
      if (salt_mac && salt_mac->fresh != 0) {
        input.salt_advert->mac = encoding::to_hex(salt_mac->mac);
        input.salt_advert->fresh = salt_mac->fresh;
      }
    }
    auto op = drivers_->run_nearby(std::move(input));
    co_return co_await std::move(op);
  }
  // Only a paired peer whose advert's MAC holds hears this device's salt.
  std::optional<control::SealSaltAdv> seal_salt_reply(const control::SealSaltAdv& peer) override {
    if (!peer.mac || !peer.fresh) return std::nullopt;
    auto salt = encoding::from_hex_array<16>(peer.salt);
    auto mac = encoding::from_hex(*peer.mac);
    if (!salt || peer.salt.size() != 32 || !mac) return std::nullopt;
    const std::string id = side_->lan_peer_of_salt(*salt, sessions::SaltMac{*mac, *peer.fresh});
    if (id == kLanUnresolved) return std::nullopt;
    auto own = side_->deps.salt_adverts->for_peer(id);
    if (!own.mac) return std::nullopt;
    return own;
  }
  // A paired peer's unpair notice, sealed under the pairing whose key its
  // advert's MAC opens; answered sealed once it was taken.
  asio::awaitable<Status> serve_sealed_notice(ControlTransportHandle transport, std::array<std::uint8_t, 16> salt,
                                              sessions::SaltMac salt_mac) override {
    using namespace boost::asio::experimental::awaitable_operators;
    const std::string peer = side_->lan_peer_of_salt(salt, salt_mac);
    auto found = peer == kLanUnresolved ? std::nullopt : side_->nearby_record_of(peer);
    if (!found) co_return fail(ErrorKind::Protocol, "a sealed opening line from no paired peer");
    side_->deps.control->accept_salt_advert(peer, crypto::Bytes(salt.begin(), salt.end()),
                                            crypto::Bytes(salt_mac.mac.begin(), salt_mac.mac.end()), salt_mac.fresh);
    auto sealed = side_->seal_for(peer, *found, std::move(transport));
    crypto::secure_zero(found->pairing_key.data(), found->pairing_key.size());
    auto first = co_await (recv_boxed(sealed) || side_->deps.clock->sleep_for(std::chrono::seconds(10)));
    if (first.index() != 0 || !std::get<0>(first)) co_return fail(ErrorKind::Transport, "a sealed notice did not open");
    const auto* frame = std::get<0>(first)->get_if<control::PairStateFrame>();
    if (!frame) co_return fail(ErrorKind::Protocol, "a sealed opening line that is no pair-state notice");
    if (auto answer = side_->pair_state->answer_lan_notice(peer, frame->payload)) {
      auto sent = sealed->send(*answer);
      (void)co_await std::move(sent);
    }
    co_return Status{};
  }

 private:
  const std::shared_ptr<ReceiveDrivers> drivers_;
  const std::shared_ptr<ReceiveSide> side_;
  const std::shared_ptr<void> hold_;
};

// Pairing and quick-code lines on the control port go to the pairing service.
class PairingLines final : public sessions::accept::PairingLines {
 public:
  explicit PairingLines(std::weak_ptr<ReceiveSide> side) : side_(std::move(side)) {}
  asio::awaitable<Status> serve(asio::ip::tcp::socket socket, std::string first_line,
                                asio::ip::tcp::endpoint peer) override {
    auto side = side_.lock();
    auto hold = side ? side->context->hold() : nullptr;
    if (!hold) co_return fail(ErrorKind::Cancelled, "the core session is gone");
    // The pairing service and the identity, not the session, across the
    // ceremony: the user confirms meanwhile.
    auto service = side->deps.pairing;
    auto identity = side->context->pairing_identity();
    hold.reset();
    side.reset();
    if (pairing::is_quick_code_line(first_line)) {
      auto wire = pairing::PairingLineWire::create(std::move(socket), peer);
      auto op = pairing::serve_quick_code(std::move(service), std::move(identity), wire, std::move(first_line), peer);
      co_return co_await std::move(op);
    }
    auto wire = pairing::PairingLineWire::create(std::move(socket), peer, std::move(first_line));
    auto op = pairing::receive_hello(std::move(service), std::move(identity), wire, wire->peer(), "tcp");
    auto outcome = co_await std::move(op);
    if (!outcome) co_return fail(outcome.error());
    co_return Status{};
  }

 private:
  std::weak_ptr<ReceiveSide> side_;
};

// The records a certless hello may match: the completed pairings. The
// session ephemeral key a pairing authenticated is the peer's ephemeral key
// of the ceremony, its secret the pairing key, its context the transcript.
class CertlessHost final : public nearby::recv_session::CertlessHost {
 public:
  explicit CertlessHost(std::weak_ptr<ReceiveSide> side) : side_(std::move(side)) {}
  std::vector<nearby::recv_session::CertlessRecord> record_table() override {
    std::vector<nearby::recv_session::CertlessRecord> out;
    auto side = side_.lock();
    if (!side) return out;
    for (const auto& r : side->keys->nearby_records()) {
      nearby::recv_session::CertlessRecord c;
      c.peer_key = r.peer_device_pub;
      c.session_eph = r.peer_eph_pub;
      c.tls_fp = r.peer_tls_cert_fp;
      c.display_name = r.peer_name;
      c.device_type = r.peer_device_type;
      c.secret = crypto::SecretKey32(r.pairing_key);
      c.context = r.transcript_hash;
      out.push_back(std::move(c));
    }
    return out;
  }
  bool has_quick_share(const std::string& peer) override {
    auto side = side_.lock();
    return side && side->deps.quick_share && side->deps.quick_share->record_for_peer(peer).has_value();
  }
  // The same seal the receive driver lays over a paired peer's wire: the
  // pairing key, the peer's advert salt when its MAC holds.
  std::optional<ControlTransportHandle> seal_for_peer(const std::string& peer,
                                                      std::optional<std::array<std::uint8_t, 16>> salt,
                                                      std::optional<sessions::SaltMac> salt_mac,
                                                      ControlTransportHandle transport) override {
    auto side = side_.lock();
    if (!side) return std::nullopt;
    auto found = side->nearby_record_of(peer);
    if (!found) return std::nullopt;
    if (salt) {
      std::optional<crypto::Bytes> mac;
      std::optional<std::uint64_t> fresh;
      if (salt_mac && salt_mac->fresh != 0) {
        mac = crypto::Bytes(salt_mac->mac.begin(), salt_mac->mac.end());
        fresh = salt_mac->fresh;
      }
      side->deps.control->accept_salt_advert(peer, crypto::Bytes(salt->begin(), salt->end()), std::move(mac), fresh);
    }
    return side->seal_for(peer, *found, std::move(transport));
  }

 private:
  std::weak_ptr<ReceiveSide> side_;
};

// The receive sessions' path negotiation in the session's guidance registry.
class RegistryReceiveGuidance final : public sessions::control_loop::ReceiveGuidance {
 public:
  RegistryReceiveGuidance(std::shared_ptr<Clock> clock, std::shared_ptr<guidance::Registry> registry)
      : clock_(std::move(clock)), registry_(std::move(registry)) {}
  void inbound_switch(const std::string& session_id, const control::PathSwitch& sw,
                      std::shared_ptr<IncomingSessionListener> listener) override {
    guidance::StepSink sink;
    if (listener)
      sink = [listener](const std::string& s, const GuidedStep& step) { listener->on_guided_step(s, step); };
    guidance::path_ask::apply_inbound_switch(*registry_, *clock_, session_id, sw, std::move(sink));
  }
  void end_negotiation(const std::string& session_id, bool quiet) override {
    registry_->end_negotiation(*clock_, session_id, quiet);
  }

 private:
  std::shared_ptr<Clock> clock_;
  std::shared_ptr<guidance::Registry> registry_;
};

// Pair-state frames of a receive session go to the pair-state engine, held
// weakly (the receiver lives in the session).
class PairStateHandler final : public sessions::control_loop::PairStateHandler {
 public:
  explicit PairStateHandler(std::weak_ptr<pair_state::PairStateLines> lines) : lines_(std::move(lines)) {}
  asio::awaitable<void> handle(control::PairStateFrame frame, std::string session_id, std::string peer_device_id, bool,
                               ControlTransportHandle transport) override {
    auto lines = lines_.lock();
    if (!lines) co_return;
    std::string label = "recv:" + session_id.substr(0, 12);
    if (peer_device_id.empty()) {
      // An opening line on a LAN connection: only a proven unpair names its sender.
      auto sender = lines->lan_unpair_sender(frame.payload);
      label = "lan";
      if (!sender) {
        log::info("pn::svc::pair_state", "dropped a pair-state carrier on a LAN connection: no paired peer's proof holds");
        co_return;
      }
      peer_device_id = *sender;
    }
    PairStateLine line{std::move(label), std::move(peer_device_id), std::move(frame), std::move(transport)};
    co_await owner_task_step(std::move(lines), &pair_state::PairStateLines::handle_line, std::move(line));
  }

 private:
  std::weak_ptr<pair_state::PairStateLines> lines_;
};

// The friends' receive gate as the receiver's friend resolver. The accept
// context lives in the receiver's tasks, so it holds the gate weakly: a
// strong handle would keep the friends service, and with it the runtime
// those tasks run on, alive for good.
class GateResolver final : public sessions::FriendResolver {
 public:
  explicit GateResolver(std::weak_ptr<friends::ReceiveGate> gate) : gate_(std::move(gate)) {}
  std::optional<sessions::FriendSigner> signer_of(const control::SessionHello& hello) override {
    auto gate = gate_.lock();
    auto f = gate ? gate->identify_friend_sender(hello) : std::nullopt;
    if (!f) return std::nullopt;
    return sessions::FriendSigner{f->account_id, f->account_key};
  }
  bool device_allowed(const std::string& friend_account_id) override {
    auto gate = gate_.lock();
    return gate && gate->friend_device_allowed(friend_account_id);
  }

 private:
  const std::weak_ptr<friends::ReceiveGate> gate_;
};

// The receive history's change notice, forwarded to whoever listens for it
// then; the context holds the session weakly.
class HistoryNotice final : public TransferOfferListener {
 public:
  explicit HistoryNotice(std::weak_ptr<ReceiveSide> side) : side_(std::move(side)) {}
  void on_transfer_history_changed() override {
    if (auto side = side_.lock()) side->context->history_changed();
  }
  void on_settings_changed() override {}

 private:
  std::weak_ptr<ReceiveSide> side_;
};

}  // namespace

namespace {

asio::awaitable<void> run_later(std::shared_ptr<Clock> clock, std::chrono::milliseconds delay,
                                std::function<void()> then) {
  if (co_await clock->sleep_for(delay)) then();
}

}  // namespace

Result<sessions::lifecycle::RunningNearbyReceiver> ReceiveDrivers::start_receiver(const NearbyReceiverOptions& options) {
  ReceiveParts& parts = side_->parts;
  const ReceiveDeps& deps = side_->deps;
  if (parts.slot.running()) return fail(sessions::session_err(SessionError::Kind::ReceiverAlreadyRunning));
  Keystore& keystore = *deps.identity->keystore();
  auto nearby = keystore.nearby_identity();
  if (!nearby) return fail(nearby.error());

  auto ctx = std::make_shared<sessions::AcceptContext>();
  if (auto cert = deps.identity->self_cert()) ctx->cert_envelope = cert_envelope::encode(*cert);
  ctx->tls_fingerprint = encoding::to_hex(crypto::sha256(nearby->tls_cert_der));
  if (auto account = keystore.account_identity()) ctx->account_key = account->account.public_key;
  ctx->device_signing_key = nearby->device_seed;
  ctx->device_pub = nearby->device_pub;
  ctx->device_id = crypto::sha256(nearby->device_pub);
  ctx->revoked = revoked_set();
  ctx->clipboard = deps.clipboard;
  if (deps.gate) ctx->friend_resolver = std::make_shared<GateResolver>(deps.gate);
  sessions::NearbyPart part;
  part.session_owner = [weak = weak_from_this()]() -> std::shared_ptr<sessions::CertKexEntry> {
    auto self = weak.lock();
    if (!self) return nullptr;
    auto hold = self->side_->context->hold();
    if (!hold) return nullptr;
    auto side = self->side_;
    return std::make_shared<KexEntry>(std::move(self), std::move(side), std::move(hold));
  };
  auto rx = std::make_shared<sessions::NearbyReceiver>();
  part.certless =
      std::make_shared<nearby::recv_session::CertlessHelloChecks>(rx, std::make_shared<CertlessHost>(side_));
  ctx->nearby = std::move(part);

  rx->clock = deps.clock;
  rx->hello_replay = parts.hello_replay;
  rx->completed = std::make_shared<sessions::ReplayCache>(deps.clock);
  // A slot of its own that reaches the session weakly: an alias of the
  // session held by its own receiver would keep it alive for ever.
  auto notice = std::make_shared<sessions::OfferListenerSlot>("history notice lock",
                                                              std::make_shared<HistoryNotice>(side_));
  rx->history = std::make_shared<sessions::ReceiveHistoryDeps>(sessions::ReceiveHistoryDeps{
      deps.history, deps.storage, deps.history_file, deps.clock, deps.transfers, std::move(notice),
      [quick = std::weak_ptr<quick_share::QuickShare>(deps.quick_share)](const std::string& peer, std::uint32_t files) {
        if (auto q = quick.lock()) q->on_transfer_completed(peer, files);
      },
      rx->completed, rx->hello_replay, std::make_shared<sessions::ReceiveAttempts>()});
  rx->history->later = [runtime = std::weak_ptr<SafeRuntime>(deps.runtime), clock = deps.clock](
                           std::chrono::milliseconds delay, std::function<void()> then) {
    if (auto rt = runtime.lock()) rt->spawn(run_later(clock, delay, std::move(then)));
  };
  rx->cert_link_candidates = std::make_shared<sessions::ReplayCache>(deps.clock);
  rx->table = deps.transfers;
  rx->consents = parts.consents;
  rx->file_host = deps.storage;
  rx->interceptor = deps.clip_files;
  if (deps.webrtc) rx->webrtc = nearby::recv::webrtc::make_webrtc_answerer(deps.webrtc);
  bind_receiver(ctx, *rx);

  sessions::lifecycle::ReceiverStart start;
  if (!options.download_dir.empty()) {
    start.download_dir = options.download_dir;
  } else if (deps.download_dir) {
    start.download_dir = deps.download_dir->download_dir().first;
    // A folder chosen while the receiver runs takes the next transfer.
    rx->download_dir_now = [weak = std::weak_ptr<settings::DownloadDirSetting>(deps.download_dir)]()
        -> std::optional<std::filesystem::path> {
      if (auto setting = weak.lock()) return setting->download_dir().first;
      return std::nullopt;
    };
  }
  start.session_listener = options.session_listener;
  start.incoming_listener = options.incoming_listener;
  start.tls_cert_der = nearby->tls_cert_der;
  start.tls_key_der = crypto::SecretBytes(nearby->tls_key_der);
  start.context = ctx;
  // The slot an account rotation refreshes (refresh_accept_identity).
  start.current_context = [slot = parts.accept_context] { return *slot->lock(); };
  start.receiver = rx;
  start.pairing = std::make_shared<PairingLines>(side_);
  start.scratch_root = options.scratch_root;
  start.ended_processes = deps.ended_processes;
  start.ports = options.ports;
  start.receivers = deps.receivers;
  start.related_at = [addresses = std::weak_ptr<peers::Addresses>(side_->addresses)](const asio::ip::address& a) {
    auto p = addresses.lock();
    return p ? p->verified_at(a) : std::nullopt;
  };
  return parts.slot.start(std::move(start), deps.runtime->executor());
}

Result<sessions::lifecycle::NearbyReceiverContext> ReceiveDrivers::running_context() { return side_->running_context(); }

void ReceiveDrivers::stop_receiver() {
  async_runtime::refuse_on_runtime_worker("stopping the nearby receiver");
  side_->parts.slot.stop();
}

std::shared_ptr<Mutex<std::set<std::string>>> ReceiveDrivers::revoked_set() { return side_->deps.accept->revoked_set(); }

std::shared_ptr<Mutex<std::set<std::string>>> AcceptSlot::revoked_set() {
  return std::make_shared<Mutex<std::set<std::string>>>("revoked devices lock", relations_->revoked_devices());
}

void ReceiveDrivers::replace_rotation_notices(const ReceiverRotationNotice& notice) {
  if (!side_->deps.receivers) return;
  for (const auto& receiver : side_->deps.receivers->live_receivers()) receiver->replace_rotation_notice(notice);
}

void ReceiveDrivers::refresh_accept_identity() { side_->deps.accept->refresh_accept_identity(); }

void AcceptSlot::refresh_accept_identity() {
  // Read before the slot's lock: the stores take locks of their own.
  std::string envelope;
  if (auto cert = identity_->self_cert()) envelope = cert_envelope::encode(*cert);
  Keystore& keystore = *identity_->keystore();
  crypto::PublicKey32 account_key{};
  if (auto account = keystore.account_identity()) account_key = account->account.public_key;
  auto nearby = keystore.nearby_identity();
  auto revoked = revoked_set();
  auto slot = context_->lock();
  if (!*slot) return;
  auto fresh = std::make_shared<sessions::AcceptContext>(**slot);
  // A device that took an account, left one or moved to a new key: what it
  // answers with and whom it admits are its own from now on. The listener's
  // TLS certificate, and so its fingerprint, stay what the receiver serves.
  fresh->cert_envelope = std::move(envelope);
  fresh->account_key = account_key;
  if (nearby) {
    fresh->device_signing_key = nearby->device_seed;
    fresh->device_pub = nearby->device_pub;
    fresh->device_id = crypto::sha256(nearby->device_pub);
  } else {
    fresh->device_signing_key = crypto::SecretKey32{};
    fresh->device_pub = {};
    fresh->device_id = {};
  }
  fresh->revoked = std::move(revoked);
  *slot = std::move(fresh);
}

// At a receiver's start: its accept context for the drivers, and the receive
// guidance, the pair-state handler and the quick-share end of its sessions.
void ReceiveDrivers::bind_receiver(const std::shared_ptr<const sessions::AcceptContext>& ctx,
                                   sessions::NearbyReceiver& receiver) {
  *side_->parts.accept_context->lock() = ctx;
  receiver.negotiations = side_->deps.guidance;
  if (!receiver.guidance)
    receiver.guidance = std::make_shared<RegistryReceiveGuidance>(side_->deps.clock, receiver.negotiations);
  if (!receiver.pair_state) receiver.pair_state = std::make_shared<PairStateHandler>(side_->pair_state);
  if (!receiver.end_quick_share)
    receiver.end_quick_share = [quick = std::weak_ptr<quick_share::QuickShare>(side_->deps.quick_share)](
                                   const std::string& peer) {
      if (auto q = quick.lock()) q->end_record(peer, QuickShareEndReason::PeerEnd);
    };
}

}  // namespace pn::receive_drivers
