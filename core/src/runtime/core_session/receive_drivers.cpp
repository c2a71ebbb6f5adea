// The session's side of the receive drivers: the hosts of the nearby and
// same-account receive sessions over the session's pairing records and the
// receiver started last, and the receive guidance the receiver's sessions use.
#include <algorithm>
#include <cctype>

#include "domain/crypto/encoding.hpp"
#include "obs/log/log.hpp"
#include "services/control/engine/mirror.hpp"
#include "platform/net/lan_address.hpp"
#include "runtime/core_session/core_session.hpp"
#include "session/peers/peers_service.hpp"
#include "runtime/core_session/nearby_records.hpp"
#include "runtime/core_session/pair_state_engine.hpp"
#include "runtime/core_session/path_guidance.hpp"
#include "runtime/core_session/receive_drivers.hpp"
#include "runtime/core_session/receive_parts.hpp"
#include "runtime/core_session/seed_epoch_glue.hpp"
#include "services/profile_gossip/gossip.hpp"
#include "session/receive_drivers/receive_drivers.hpp"
#include "identity/rotation_store.hpp"
#include "domain/crypto/kex.hpp"
#include "services/nearby/recv/driver.hpp"
#include "services/nearby/same_account/recv_driver.hpp"
#include "services/sessions/guidance/service/path_ask.hpp"
#include "services/sessions/guidance/state.hpp"
#include "services/control/service.hpp"
#include "services/quick_share/quick_share.hpp"
#include "services/sessions/outbound/cert_link_check.hpp"
#include "services/sessions/receiver/admission.hpp"

namespace pn {

namespace {

namespace asio = boost::asio;
using nearby::recv::driver::DriverHost;
using nearby::recv::driver::PairedRecord;

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return char(std::tolower(c)); });
  return s;
}

class SessionDriverHost : public DriverHost {
 public:
  SessionDriverHost(CoreSession& s, std::shared_ptr<const sessions::AcceptContext> ctx)
      : s_(s), ctx_(std::move(ctx)), relations_(s.peers_handle()) {}

  std::shared_ptr<Clock> clock() override { return s_.clock_handle(); }
  std::optional<PairedRecord> pairing_record(const std::string& peer) override {
    const std::string want = lower(peer);
    for (const auto& r : core_session::nearby_session_records(s_)) {
      if (encoding::to_hex(crypto::sha256(r.peer_device_pub)) != want) continue;
      PairedRecord p;
      p.peer_key = r.peer_device_pub;
      p.name = r.peer_name;
      p.device_type = r.peer_device_type;
      p.tls_fp = r.peer_tls_cert_fp;
      p.secret = crypto::SecretKey32(r.pairing_key);
      p.context = r.transcript_hash;
      return p;
    }
    return std::nullopt;
  }
  bool peer_mid_transfer(const std::string& peer) override {
    return s_.peer_transfers && s_.peer_transfers->phase_of(lower(peer)) == sm::PeerPhase::Active;
  }
  bool is_own_device(const std::string& peer) override { return relations_->in_roster(lower(peer)); }
  std::optional<std::string> account_of(const std::string& peer) override {
    return relations_->account_of_device(lower(peer));
  }
  Result<sessions::lifecycle::NearbyReceiverContext> running_context() override { return s_.running_context(); }
  Result<crypto::PublicKey32> local_device_pub() override {
    auto id = s_.keystore().nearby_identity();
    if (!id) return fail(id.error());
    return id->device_pub;
  }
  bool receive_gate_allows() override { return true; }  // no friend account: the gate has nothing to refuse
  void record_peer_mirror(const std::string& peer, const std::shared_ptr<control::MirrorEngine>& mirror) override {
    s_.peer_mirrors->register_engine(lower(peer), mirror);
  }
  ControlTransportHandle session_transport(const std::string& peer, ControlTransportHandle mirror,
                                           const std::optional<control::SealSaltAdv>& salt) override {
    const std::string want = lower(peer);
    if (salt)
      if (auto ok = s_.control->accept_salt_advert(want, *salt); !ok)
        log::debug("pn::svc::nearby", {{"error", ok.error().display()}},
                   "receive driver: the peer's seal-salt advert was refused");
    for (const auto& r : core_session::nearby_session_records(s_)) {
      if (encoding::to_hex(crypto::sha256(r.peer_device_pub)) != want) continue;
      crypto::PublicKey32 own_pub{};
      if (auto own = s_.keystore().nearby_identity()) own_pub = own->device_pub;
      return s_.control->sealed_transport_for_peer(want, std::move(mirror), r.pairing_key, r.peer_device_pub, own_pub);
    }
    return mirror;
  }
  std::vector<control::Candidate> local_candidates(const asio::ip::tcp::endpoint& bound) override {
    if (!bound.address().is_unspecified())
      return {control::Candidate{"lan-host", bound.address().to_string() + ":" + std::to_string(bound.port())}};
    std::vector<control::Candidate> out;
    for (auto& c : platform::net::InterfaceCandidateSource().candidates(bound.port()))
      out.push_back(control::Candidate{c.kind, c.addr});
    return out;
  }
  asio::awaitable<Status> admit(ControlTransportHandle primed) override {
    auto rx = s_.running_context();
    if (!rx) co_return fail(rx.error());
    sessions::admission::AdmissionInput in;
    in.context = ctx_;
    in.transport = std::move(primed);
    in.receiver = rx->receiver;
    co_return co_await sessions::admission::admit_session(std::move(in));
  }
  asio::awaitable<Status> unknown_peer(const std::string& peer) override {
    co_return fail(ErrorKind::UnknownDevice, peer);
  }
  void quick_share_ended(const std::string& peer) override { s_.quick_share()->end_record(peer, QuickShareEndReason::PeerEnd); }
  void release_quick_share(const std::string& peer) override { s_.quick_share()->end_record(peer, QuickShareEndReason::Idle); }
  bool has_quick_share_record(const std::string& peer) override {
    return s_.quick_share() && s_.quick_share()->record_for_peer(peer).has_value();
  }

 private:
  CoreSession& s_;
  std::shared_ptr<const sessions::AcceptContext> ctx_;
  const std::shared_ptr<peers::Relations> relations_;
};

using ContextSlot = core_session::ReceiveParts::ContextSlot;

// The context of the receiver started last; none before the first start,
// when the inbound session ends with the missing receiver's error.
Result<std::shared_ptr<const sessions::AcceptContext>> started_context(CoreSession& host, ContextSlot& slot) {
  std::shared_ptr<const sessions::AcceptContext> ctx = *slot.lock();
  if (ctx) return ctx;
  auto rx = host.running_context();
  if (!rx) return fail(rx.error());
  return fail(ErrorKind::Internal, "the running receiver left no accept context");
}

// The same-account receive driver's host over the session and the receiver's
// accept context (this device's identity, revoked set, friend resolver).
class SessionSameAccountHost : public nearby::same_account::SameAccountHost {
 public:
  SessionSameAccountHost(CoreSession& s, std::shared_ptr<const sessions::AcceptContext> ctx)
      : s_(s), ctx_(std::move(ctx)), candidates_(s, ctx_) {}

  Result<nearby::same_account_kex::LocalHelloIdentity> identity() override {
    if (ctx_->cert_envelope.empty()) return fail(ErrorKind::NoAccount, "this device holds no device certificate");
    return nearby::same_account_kex::LocalHelloIdentity{ctx_->tls_fingerprint, ctx_->device_signing_key, ctx_->device_pub,
                                                        ctx_->account_key, ctx_->cert_envelope};
  }
  Result<sessions::lifecycle::NearbyReceiverContext> running_context() override { return s_.running_context(); }
  void record_peer_mirror(const std::string& peer, const std::shared_ptr<control::MirrorEngine>& mirror) override {
    s_.peer_mirrors->register_engine(lower(peer), mirror);
  }
  std::optional<nearby::same_account_kex::TrustLane> resolve_lane(const control::SessionHello& hello,
                                                                  const std::string& device) override {
    if (session_kex::verify_hello(session_kex::fields_of(hello), ctx_->account_key))
      return nearby::same_account_kex::SameAccountLane{};
    // A sibling that missed a rotation still signs under a key this device
    // retired: admitted only to receive the records it lacks.
    if (auto retired = retired_account_keys(lower(device)); !retired.empty())
      for (const auto& key : retired)
        if (session_kex::verify_hello(session_kex::fields_of(hello), key))
          return nearby::same_account_kex::RotationHealLane{std::move(retired)};
    if (ctx_->friend_resolver)
      if (auto signer = ctx_->friend_resolver->signer_of(hello))
        return nearby::same_account_kex::FriendLane{signer->account_id, "", signer->account_key};
    return std::nullopt;
  }
  bool friend_device_allowed(const std::string& account, const std::string&) override {
    return ctx_->friend_resolver && ctx_->friend_resolver->device_allowed(account);
  }
  bool revoked(const std::string& device) override {
    return ctx_->revoked && ctx_->revoked->lock()->contains(lower(device));
  }
  asio::awaitable<Status> seed_epoch(ControlTransportHandle sealed, std::string peer, control::SeedEpoch message) override {
    auto answer = core_session::answer_seed_epoch(s_, std::move(sealed), std::move(peer), std::move(message));
    co_return co_await std::move(answer);
  }
  void note_device_account(const std::string& device, const std::optional<std::string>& friend_account) override {
    auto account = friend_account ? friend_account : own_account_id();
    if (account) s_.proven_device_accounts.lock()->insert(device, *account);
  }
  std::optional<std::string> own_account_id() override {
    if (auto ids = s_.identity_ids()) return ids->account_id;
    return std::nullopt;
  }
  std::vector<control::Candidate> local_candidates(const asio::ip::tcp::endpoint& bound) override {
    return candidates_.local_candidates(bound);
  }
  sessions::recv_engine::ConsentGateVerdict consent_gate(const std::optional<std::string>& friend_account) override {
    // No friend pre-authorisation or standing auto-accept is kept yet: a
    // friend's session asks the user, an own device's is cleared.
    sessions::recv_engine::ConsentGateVerdict v;
    v.enabled = true;
    v.is_friend = friend_account.has_value();
    return v;
  }
  asio::awaitable<Status> hand_over(ControlMessage first, std::string peer, ControlTransportHandle sealed) override {
    if (auto* announce = first.get_if<control::SeedEpoch>()) {
      auto answer = core_session::answer_seed_epoch(s_, std::move(sealed), std::move(peer), std::move(*announce));
      co_return co_await std::move(answer);
    }
    if (auto* sync = first.get_if<control::ProfileSync>()) {
      auto answer = s_.profile_gossip().answer_profile_sync(std::move(sealed), std::move(peer), std::move(*sync));
      co_return co_await std::move(answer);
    }
    co_return fail(ErrorKind::Internal,
                   std::string(first.kind_name()) + " over a same-account session is not handled in this program yet");
  }

 private:
  // None for a device a rotation removed: its certificate is under a retired key too.
  std::vector<crypto::PublicKey32> retired_account_keys(const std::string& device) {
    auto store = RotationStore::open(s_.identity_manager().data_dir(), s_.identity_manager());
    if (!store || store->removed_device_ids().contains(device)) return {};
    auto chain = store->account_key_chain(ctx_->account_key);
    chain.erase(chain.begin());
    return chain;
  }

  CoreSession& s_;
  std::shared_ptr<const sessions::AcceptContext> ctx_;
  SessionDriverHost candidates_;
};

// The gate and the session of a certificate link's "candidates" line.
class SessionCertLinkHost final : public outbound::CertLinkHost {
 public:
  SessionCertLinkHost(CoreSession& s, std::shared_ptr<const sessions::AcceptContext> ctx, ControlTransportHandle wire,
                      const control::CertLinkKeys& keys)
      : s_(s), ctx_(std::move(ctx)), wire_(std::move(wire)), tls_fp_(keys.texts[0]), name_(keys.texts[1]),
        type_(keys.texts[2]) {}

  Status local_identity() override {
    if (auto id = s_.keystore().nearby_identity(); !id) return fail(id.error());
    return {};
  }
  Status running_receiver() override {
    auto rx = s_.running_context();
    if (!rx) return fail(rx.error());
    if (!rx->receiver->cert_link_candidates)
      return fail(ErrorKind::Internal, "the running receiver keeps no cert-link candidates cache");
    rx_ = std::move(*rx);
    return {};
  }
  bool hello_seen_recently(const std::array<std::uint8_t, 16>& id) override {
    return rx_.receiver->hello_replay && rx_.receiver->hello_replay->seen_recently(id);
  }
  sessions::ReplayCache& candidates_cache() override { return *rx_.receiver->cert_link_candidates; }
  bool friend_device_allowed(const std::string& account) override {
    return ctx_->friend_resolver && ctx_->friend_resolver->device_allowed(account);
  }
  bool device_revoked(const std::string& device) override {
    return ctx_->revoked && ctx_->revoked->lock()->contains(lower(device));
  }
  asio::awaitable<Status> serve(const outbound::CertLinkInput& in, std::array<std::uint8_t, 16> sid,
                                crypto::SecretKey32 key) override {
    sessions::NearbyReceiver& receiver = *rx_.receiver;
    const std::string sid_hex = encoding::to_hex(sid);
    const std::string peer_id = encoding::to_hex(crypto::sha256(in.peer_device_pub));
    auto mirror = control::MirrorEngine::create(receiver.clock, ControlWireKind::Ble, wire_);
    s_.peer_mirrors->register_engine(peer_id, mirror);
    if (auto registered = sessions::register_session_mirror(receiver, sid_hex, mirror); !registered)
      co_return fail(registered.error());
    if (receiver.data_path)
      if (auto keyed = receiver.data_path->register_session_key(sid, key); !keyed) {
        sessions::remove_session_mirror(receiver, sid_hex);
        co_return fail(keyed.error());
      }
    sessions::recv_engine::ReceiveEngineInput e;
    e.receiver = rx_;
    e.session_template = IncomingNearbySession{sid_hex, peer_id, name_, type_, tls_fp_, in.friend_account, std::nullopt};
    e.transport = nearby::same_account_kex::new_peer_seal(mirror, key, in.own_device_pub, in.peer_device_pub);
    e.session_id_text = sid_hex;
    e.session_id = sid;
    e.session_key = key;
    e.peer_device_id = peer_id;
    e.local_device_id = encoding::to_hex(crypto::sha256(in.own_device_pub));
    e.is_friend = in.friend_account.has_value();
    e.friend_account = in.friend_account;
    if (in.friend_account) {
      e.peer_account_id = in.friend_account;
    } else if (auto ids = s_.identity_ids()) {
      e.peer_account_id = ids->account_id;
    }
    // The sender's uploader presents its device key as the session's key.
    e.peer_identity = sessions::PeerIdentity{in.peer_device_pub, tls_fp_, peer_id};
    SessionSameAccountHost engine_host(s_, ctx_);
    auto engine = sessions::recv_engine::serve_after_candidates(engine_host, std::move(e));
    auto result = co_await std::move(engine);
    sessions::remove_session_mirror(receiver, sid_hex, mirror.get());
    if (result && receiver.data_path) receiver.data_path->forget_session(sid);
    co_return result;
  }
 private:
  CoreSession& s_;
  std::shared_ptr<const sessions::AcceptContext> ctx_;
  ControlTransportHandle wire_;
  std::string tls_fp_;  // the peer's texts as its certificate hello named them
  std::string name_;
  std::string type_;
  sessions::lifecycle::NearbyReceiverContext rx_;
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

// Pair-state frames of a receive session go to the core session's handling,
// the session held weakly (the receiver lives in the session).
class SessionPairState final : public sessions::control_loop::PairStateHandler {
 public:
  explicit SessionPairState(std::weak_ptr<CoreSession> s) : s_(std::move(s)) {}
  asio::awaitable<void> handle(control::PairStateFrame frame, std::string session_id, std::string peer_device_id, bool,
                               ControlTransportHandle transport) override {
    auto s = s_.lock();
    if (!s) co_return;
    std::string label = "recv:" + session_id.substr(0, 12);
    if (peer_device_id.empty()) {
      // An opening line on a LAN connection: only a proven unpair names its sender.
      auto sender = pair_state::lan_unpair_sender(*s, frame.payload);
      label = "lan";
      if (!sender) {
        log::info("pn::svc::pair_state", "dropped a pair-state carrier on a LAN connection: no paired peer's proof holds");
        co_return;
      }
      peer_device_id = *sender;
    }
    PairStateLine line{std::move(label), std::move(peer_device_id), std::move(frame), std::move(transport)};
    co_await s->handle_pair_state_line(std::move(line));
  }

 private:
  std::weak_ptr<CoreSession> s_;
};

// The receive history's change notice, forwarded to whatever offer listener
// the session holds then; the session is held weakly.
class WeakHistoryNotice final : public TransferOfferListener {
 public:
  explicit WeakHistoryNotice(std::weak_ptr<CoreSession> s) : s_(std::move(s)) {}
  void on_transfer_history_changed() override {
    if (auto s = s_.lock()) s->notify_offer_listener_history_changed();
  }
  void on_settings_changed() override {}

 private:
  std::weak_ptr<CoreSession> s_;
};

// A host that holds the session for the length of the inbound session it serves.
template <class Host>
class Holding final : public Host {
 public:
  Holding(std::shared_ptr<CoreSession> s, std::shared_ptr<const sessions::AcceptContext> ctx)
      : Host(*s, std::move(ctx)), keep_(std::move(s)) {}

 private:
  std::shared_ptr<CoreSession> keep_;
};

// The receive drivers' view of the session, holding it weakly; each host it
// builds holds the session while its inbound session runs.
class SessionReceiveDriversContext final : public receive_drivers::ReceiveDriversContext {
 public:
  explicit SessionReceiveDriversContext(std::weak_ptr<CoreSession> s) : s_(std::move(s)) {}

  Result<std::unique_ptr<DriverHost>> nearby_host() override {
    auto s = s_.lock();
    if (!s) return fail(ErrorKind::Internal, std::string(kSessionEnded));
    auto ctx = started_context(*s, *s->receive_->accept_context);
    if (!ctx) return fail(ctx.error());
    return std::make_unique<Holding<SessionDriverHost>>(std::move(s), std::move(*ctx));
  }
  Result<std::unique_ptr<nearby::same_account::SameAccountHost>> same_account_host() override {
    auto s = s_.lock();
    if (!s) return fail(ErrorKind::Internal, std::string(kSessionEnded));
    auto ctx = started_context(*s, *s->receive_->accept_context);
    if (!ctx) return fail(ctx.error());
    return std::make_unique<Holding<SessionSameAccountHost>>(std::move(s), std::move(*ctx));
  }

 private:
  static constexpr std::string_view kSessionEnded = "the core session has ended";
  std::weak_ptr<CoreSession> s_;
};

}  // namespace

std::shared_ptr<sessions::OfferListenerSlot> core_session::history_notice_slot(CoreSession& session) {
  return std::make_shared<sessions::OfferListenerSlot>("history notice lock",
                                                       std::make_shared<WeakHistoryNotice>(session.weak_from_this()));
}

std::string core_session::lan_peer_of_salt(CoreSession& session, const std::optional<std::array<std::uint8_t, 16>>& salt,
                                           const std::optional<::pn::sessions::SaltMac>& mac) {
  if (!salt || !mac || mac->fresh == 0) return "lan-unresolved";
  // An advert stamped more than a day ahead of our clock proves nothing.
  const std::int64_t now = std::max<std::int64_t>(session.clock_handle()->unix_now_ms(), 0);
  if (mac->fresh > static_cast<std::uint64_t>(now + control::kAdvertMaxAheadMs)) return "lan-unresolved";
  for (const auto& r : core_session::nearby_session_records(session))
    if (control_seal::verify_salt_advert_mac(r.pairing_key, r.peer_device_pub, *salt, mac->fresh, mac->mac))
      return encoding::to_hex(crypto::sha256(r.peer_device_pub));
  return "lan-unresolved";
}

asio::awaitable<Status> core_session::serve_cert_link_candidates(CoreSession& session, CertLinkCandidates input) {
  auto ctx = started_context(session, *session.receive_->accept_context);
  if (!ctx) co_return fail(ctx.error());
  auto own = session.keystore().nearby_identity();
  if (!own) co_return fail(own.error());
  SessionCertLinkHost host(session, std::move(*ctx), std::move(input.wire), input.keys);
  outbound::CertLinkInput in;
  in.peer_device_id = input.peer_device_id;
  in.session_id = input.candidates.session_id;
  in.candidates = std::move(input.candidates);
  in.shared_secret = input.keys.seal_key;
  in.peer_device_pub = input.keys.peer_ordering;
  in.own_device_pub = own->device_pub;
  in.friend_account = std::move(input.friend_account);
  auto accepted = outbound::accept_cert_link_candidates(host, std::move(in));
  co_return co_await std::move(accepted);
}

std::shared_ptr<receive_drivers::ReceiveDriversContext> core_session::make_receive_drivers_context(
    std::weak_ptr<CoreSession> session) {
  return std::make_shared<SessionReceiveDriversContext>(std::move(session));
}

void core_session::refresh_accept_identity(CoreSession& session) {
  auto slot = session.receive_->accept_context->lock();
  if (!*slot) return;
  auto fresh = std::make_shared<sessions::AcceptContext>(**slot);
  if (auto cert = session.identity_manager().self_cert()) fresh->cert_envelope = cert_envelope::encode(*cert);
  if (auto account = session.keystore().account_identity()) fresh->account_key = account->account.public_key;
  *slot = std::move(fresh);
}

void core_session::bind_receiver(CoreSession& session, const std::shared_ptr<const sessions::AcceptContext>& ctx,
                                 sessions::NearbyReceiver& receiver) {
  *session.receive_->accept_context->lock() = ctx;
  receiver.negotiations = session.guidance->registry();
  if (!receiver.guidance)
    receiver.guidance = std::make_shared<RegistryReceiveGuidance>(session.clock_handle(), receiver.negotiations);
  if (!receiver.pair_state) receiver.pair_state = std::make_shared<SessionPairState>(session.weak_from_this());
  if (!receiver.end_quick_share)
    receiver.end_quick_share = [weak = session.weak_from_this()](const std::string& peer) {
      if (auto s = weak.lock()) s->quick_share()->end_record(peer, QuickShareEndReason::PeerEnd);
    };
}

}  // namespace pn
