// The receiver start of the core session: this device's identity gathered
// into the accept context, the receiver's shared state built over the
// session's stores, and the two listeners bound.
#include "domain/crypto/encoding.hpp"
#include "domain/crypto/kex.hpp"
#include "obs/log/log.hpp"
#include "runtime/core_session/core_session.hpp"
#include "runtime/core_session/nearby_records.hpp"
#include "runtime/core_session/receive_drivers.hpp"
#include "services/quick_share/quick_share.hpp"
#include "runtime/core_session/receive_parts.hpp"
#include "services/pairing/live/receiver.hpp"
#include "services/pairing/live/wire.hpp"
#include "services/pairing/pairing_service.hpp"
#include "services/control/service.hpp"
#include "services/nearby/recv/certless_hello.hpp"
#include "services/sessions/receiver/session_errors.hpp"

namespace pn {

namespace {

constexpr std::string_view kTarget = "pn::svc::sessions";
namespace asio = boost::asio;

void diag(const std::string& line) {
  const std::string text = line + "\n";
  std::fputs(text.c_str(), stderr);
}

// The session's key-exchange entry for admission, holding the session weakly.
class SessionKexEntry final : public sessions::CertKexEntry {
 public:
  explicit SessionKexEntry(std::shared_ptr<CoreSession> s) : session_(std::move(s)) {}
  asio::awaitable<Status> serve_cert_kex_hello(ControlTransportHandle transport, std::string device,
                                               control::SessionHello hello, ControlWireKind) override {
    SameAccountReceiveInput input{std::move(transport), std::move(device), std::move(hello)};
    auto op = session_->run_same_account_receive(std::move(input));
    co_return co_await std::move(op);
  }
  asio::awaitable<Status> serve_candidates(ControlTransportHandle transport, control::Candidates candidates,
                                           std::optional<std::array<std::uint8_t, 16>> salt,
                                           std::optional<::pn::sessions::SaltMac> salt_mac) override {
    const std::string peer = core_session::lan_peer_of_salt(*session_, salt, salt_mac);
    const auto source = transport->peer_addr();
    if (peer == "lan-unresolved" || !source) {
      diag("[pellun/nearby] LAN Candidates from an unattributable source (no paired peer for the source IP, or its "
           "seal-salt advert did not authenticate) — sending unknown-peer NACK");
      // A failed write changes nothing: the connection ends either way.
      const ControlMessage nack(control::UnknownPeer{candidates.session_id});
      (void)co_await transport->send(nack);
      co_return fail(PnError::unknown_device(source ? source->address().to_string() : std::string("unknown")));
    }
    diag(fmt::format("[pellun/nearby] LAN Candidates from {} → candidate-driven receive over the LAN control conn",
                     peer.substr(0, 16)));
    if (!session_->quick_share()->record_for_peer(peer))
      session_->pairing->record_peer_addr(peer, asio::ip::tcp::endpoint(source->address(), kPairingLanPort),
                                          std::nullopt);
    NearbyReceiveInput input{std::move(transport), peer, std::move(candidates), std::nullopt};
    if (salt) {
      input.salt_advert = control::SealSaltAdv{encoding::to_hex(*salt), std::nullopt, std::nullopt};
      if (salt_mac && salt_mac->fresh != 0) {
        input.salt_advert->mac = encoding::to_hex(salt_mac->mac);
        input.salt_advert->fresh = salt_mac->fresh;
      }
    }
    auto op = session_->run_nearby_receive(std::move(input));
    co_return co_await std::move(op);
  }
  // Only a paired peer whose advert's MAC holds hears this device's salt.
  std::optional<control::SealSaltAdv> seal_salt_reply(const control::SealSaltAdv& peer) override {
    if (!peer.mac || !peer.fresh) return std::nullopt;
    auto salt = encoding::from_hex_array<16>(peer.salt);
    auto mac = encoding::from_hex(*peer.mac);
    if (!salt || peer.salt.size() != 32 || !mac) return std::nullopt;
    const std::string id = core_session::lan_peer_of_salt(*session_, *salt, ::pn::sessions::SaltMac{*mac, *peer.fresh});
    if (id == "lan-unresolved") return std::nullopt;
    auto own = session_->seal_salt_advert(id);
    if (!own.mac) return std::nullopt;
    return own;
  }

 private:
  std::shared_ptr<CoreSession> session_;
};

// Pairing and quick-code lines on the control port go to the pairing service.
class SessionPairingLines final : public sessions::accept::PairingLines {
 public:
  explicit SessionPairingLines(std::weak_ptr<CoreSession> s) : session_(std::move(s)) {}
  asio::awaitable<Status> serve(asio::ip::tcp::socket socket, std::string first_line,
                                asio::ip::tcp::endpoint peer) override {
    auto s = session_.lock();
    if (!s) co_return fail(ErrorKind::Cancelled, "the core session is gone");
    // The pairing service and the identity, not the session, across the
    // ceremony: the user confirms meanwhile.
    auto service = s->pairing;
    auto identity = s->pairing_identity();
    s.reset();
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
  std::weak_ptr<CoreSession> session_;
};

// The records a certless hello may match: the completed pairings. The
// session ephemeral key a pairing authenticated is the peer's ephemeral key
// of the ceremony, its secret the pairing key, its context the transcript.
class SessionCertlessHost final : public nearby::recv_session::CertlessHost {
 public:
  explicit SessionCertlessHost(std::weak_ptr<CoreSession> s) : session_(std::move(s)) {}
  std::vector<nearby::recv_session::CertlessRecord> record_table() override {
    std::vector<nearby::recv_session::CertlessRecord> out;
    auto s = session_.lock();
    if (!s) return out;
    for (const auto& r : core_session::nearby_session_records(*s)) {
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
    auto s = session_.lock();
    return s && s->quick_share() && s->quick_share()->record_for_peer(peer).has_value();
  }
  // The same seal the receive driver lays over a paired peer's wire: the
  // pairing key, the peer's advert salt when its MAC holds.
  std::optional<ControlTransportHandle> seal_for_peer(const std::string& peer,
                                                      std::optional<std::array<std::uint8_t, 16>> salt,
                                                      std::optional<::pn::sessions::SaltMac> salt_mac,
                                                      ControlTransportHandle transport) override {
    auto s = session_.lock();
    if (!s) return std::nullopt;
    std::optional<PairingRecord> found;
    for (auto& r : core_session::nearby_session_records(*s))
      if (encoding::to_hex(crypto::sha256(r.peer_device_pub)) == peer) {
        found = std::move(r);
        break;
      }
    if (!found) return std::nullopt;
    if (salt) {
      std::optional<crypto::Bytes> mac;
      std::optional<std::uint64_t> fresh;
      if (salt_mac && salt_mac->fresh != 0) {
        mac = crypto::Bytes(salt_mac->mac.begin(), salt_mac->mac.end());
        fresh = salt_mac->fresh;
      }
      s->control->accept_salt_advert(peer, crypto::Bytes(salt->begin(), salt->end()), std::move(mac), fresh);
    }
    crypto::PublicKey32 own_pub{};
    if (auto own = s->keystore().nearby_identity()) own_pub = own->device_pub;
    return s->control->sealed_transport_for_peer(peer, std::move(transport), found->pairing_key, found->peer_device_pub,
                                                 own_pub);
  }

 private:
  std::weak_ptr<CoreSession> session_;
};

}  // namespace

std::shared_ptr<core_session::ReceiveParts> core_session::make_receive_parts(const std::shared_ptr<Clock>& clock) {
  return std::make_shared<ReceiveParts>(clock);
}

std::shared_ptr<sessions::ConsentRegistry> CoreSession::consents() const { return receive_->consents; }

Result<sessions::lifecycle::RunningNearbyReceiver> CoreSession::start_nearby_receiver(
    const NearbyReceiverOptions& options) {
  if (receive_->slot.running())
    return fail(sessions::session_err(SessionError::Kind::ReceiverAlreadyRunning));
  auto nearby = keystore().nearby_identity();
  if (!nearby) return fail(nearby.error());

  auto ctx = std::make_shared<sessions::AcceptContext>();
  if (auto cert = identity_manager().self_cert()) ctx->cert_envelope = cert_envelope::encode(*cert);
  ctx->tls_fingerprint = encoding::to_hex(crypto::sha256(nearby->tls_cert_der));
  if (auto account = keystore().account_identity()) ctx->account_key = account->account.public_key;
  ctx->device_signing_key = nearby->device_seed;
  ctx->device_pub = nearby->device_pub;
  ctx->device_id = crypto::sha256(nearby->device_pub);
  ctx->revoked = std::make_shared<Mutex<std::set<std::string>>>("revoked devices lock", revoked_devices());
  sessions::NearbyPart part;
  part.session_owner = [weak = weak_from_this()]() -> std::shared_ptr<sessions::CertKexEntry> {
    auto s = weak.lock();
    if (!s) return nullptr;
    return std::make_shared<SessionKexEntry>(std::move(s));
  };
  auto rx = std::make_shared<sessions::NearbyReceiver>();
  part.certless = std::make_shared<nearby::recv_session::CertlessHelloChecks>(
      rx, std::make_shared<SessionCertlessHost>(weak_from_this()));
  ctx->nearby = std::move(part);

  rx->clock = clock_handle();
  rx->hello_replay = receive_->hello_replay;
  rx->completed = std::make_shared<sessions::ReplayCache>(clock_handle());
  rx->history = std::make_shared<sessions::ReceiveHistoryDeps>(sessions::ReceiveHistoryDeps{
      transfer_history, storage_handle(), data_dir() / std::string(kTransferHistoryFile), clock_handle(),
      // A slot of its own that reaches the session weakly: an alias of the
      // session held by its own receiver would keep it alive for ever.
      peer_transfers, core_session::history_notice_slot(*this),
      [weak = weak_from_this()](const std::string& peer, std::uint32_t files) {
        if (auto s = weak.lock()) s->quick_share()->on_transfer_completed(peer, files);
      },
      rx->completed, rx->hello_replay, std::make_shared<sessions::ReceiveAttempts>()});
  rx->cert_link_candidates = std::make_shared<sessions::ReplayCache>(clock_handle());
  rx->table = peer_transfers;
  rx->consents = receive_->consents;
  rx->file_host = storage_handle();
  core_session::bind_receiver(*this, ctx, *rx);

  sessions::lifecycle::ReceiverStart start;
  start.download_dir = options.download_dir.empty() ? download_dir().first : options.download_dir;
  start.session_listener = options.session_listener;
  start.incoming_listener = options.incoming_listener;
  start.tls_cert_der = nearby->tls_cert_der;
  start.tls_key_der = crypto::SecretBytes(nearby->tls_key_der);
  start.context = ctx;
  // The slot an account rotation refreshes (refresh_accept_identity).
  start.current_context = [slot = receive_->accept_context] { return *slot->lock(); };
  start.receiver = rx;
  start.pairing = std::make_shared<SessionPairingLines>(weak_from_this());
  start.scratch_root = options.scratch_root;
  if (auto gone = data_dir_lock_.previous_holder()) start.ended_processes.push_back(*gone);
  start.ports = options.ports;
  start.receivers = &this->nearby.receivers;
  return receive_->slot.start(std::move(start), runtime().executor());
}

Result<sessions::lifecycle::NearbyReceiverContext> CoreSession::running_context() {
  return receive_->slot.running_context();
}

void CoreSession::stop_nearby_receiver() {
  async_runtime::refuse_on_runtime_worker("stopping the nearby receiver");
  receive_->slot.stop();
}

}  // namespace pn
