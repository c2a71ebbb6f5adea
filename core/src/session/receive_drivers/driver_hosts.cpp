/*
 * Answers what the receive drivers ask during an inbound session from two sources: the live stores
 * of the shared ReceiveSide, and the accept context fixed when the host was built. Paired and
 * same-account hosts share the helpers for candidates and direct Wi-Fi, and differ in how they
 * establish who the peer is: a stored pairing record for one, a trust lane picked by signature or
 * roster for the other. CertLinkGate first passes its checks, keeping the running receiver on the
 * way, and then serve() registers the session and runs the engine on a SameAccountDriverHost.
 * Failures travel back as Status or as an empty optional.
 */
#include "session/receive_drivers/driver_hosts.hpp"

#include <algorithm>
#include <cctype>

#include "domain/crypto/encoding.hpp"
#include "domain/crypto/kex.hpp"
#include "domain/crypto/primitives.hpp"
#include "identity/roster_store.hpp"
#include "identity/rotation_store.hpp"
#include "obs/log/log.hpp"
#include "platform/async_runtime/safe_runtime.hpp"
#include "platform/net/lan_address.hpp"
#include "platform/net/socket_addr.hpp"
#include "services/control/engine/mirror.hpp"
#include "services/profile_gossip/gossip.hpp"
#include "services/quick_share/quick_share.hpp"
#include "services/sessions/receiver/admission.hpp"
#include "session/friends/friends.hpp"

namespace pn::receive_drivers {

namespace {

namespace asio = boost::asio;

// Device ids are compared as text, so "AB12" and "ab12" must become the same key before a lookup.
// The unsigned char parameter matters: std::tolower is undefined for negative char values.
std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return char(std::tolower(c)); });
  return s;
}

// Capabilities are given only while the service runs; an absent service and a stopped one look the
// same to the caller.
std::optional<control::PeerWifiCapsAdv> running_caps(const ReceiveSide& side) {
  const auto& service = side.deps.peer_wifi;
  if (!service || !service->running()) return std::nullopt;
  return service->context().local_caps();
}

// The strings, the wire and the caps are taken by value because this coroutine suspends, but side
// is only borrowed: the calling host must stay alive until the await ends.
asio::awaitable<Status> serve_group(const ReceiveSide& side, std::string peer, std::string session,
                                    ControlTransportHandle wire, control::PeerWifiCapsAdv caps,
                                    std::optional<std::string> own_token) {
  // A copy of the pointer, unlike the reference in running_caps, keeps the service alive across
  // the co_await below.
  auto service = side.deps.peer_wifi;
  if (!service) co_return fail(PnError::transport("no direct Wi-Fi link is possible with this device"));
  auto served = co_await service->serve_elected_group(std::move(peer), std::move(session), std::move(wire),
                                                      std::move(caps), std::move(own_token));
  // Only success or the error is passed on; whatever value a successful serve carries is dropped.
  if (!served) co_return fail(served.error());
  co_return Status{};
}

}  // namespace

// A listener on one concrete address yields exactly that address as "lan-host". One bound to the
// wildcard has no address a peer could dial, so each candidate of the interface source is listed
// instead, with the bound port: a wildcard listener on port 4000 gives its candidates with port
// 4000. The list can be empty when the source finds none.
std::vector<control::Candidate> local_lan_candidates(const asio::ip::tcp::endpoint& bound) {
  if (!bound.address().is_unspecified())
    return {control::Candidate{"lan-host", platform::net::socket_addr_text(bound)}};
  std::vector<control::Candidate> out;
  for (auto& c : platform::net::InterfaceCandidateSource().candidates(bound.port()))
    out.push_back(control::Candidate{c.kind, c.addr});
  return out;
}

// No WebRTC path and a probe without a result both end as an empty optional, so neither counts as
// an error. The pointer is borrowed across the await, and its owner has to outlive the probe.
asio::awaitable<std::optional<control::Candidate>> probed_webrtc_candidate(
    const std::shared_ptr<transports::webrtc::WebRtcPaths>& webrtc) {
  if (!webrtc) co_return std::nullopt;
  auto probed = co_await webrtc->probe();
  if (!probed) co_return std::nullopt;
  co_return control::Candidate{probed->first, probed->second};
}

// ---- a paired nearby device's session ------------------------------------------------

std::optional<nearby::recv::driver::PairedRecord> NearbyDriverHost::pairing_record(const std::string& peer) {
  // Maps the stored record field by field to the driver's own type. An empty result means no
  // pairing is stored under that id.
  auto r = side_->nearby_record_of(lower(peer));
  if (!r) return std::nullopt;
  nearby::recv::driver::PairedRecord p;
  p.peer_key = r->peer_device_pub;
  p.name = r->peer_name;
  p.device_type = r->peer_device_type;
  p.tls_fp = r->peer_tls_cert_fp;
  p.secret = crypto::SecretKey32(r->pairing_key);
  p.context = r->transcript_hash;
  return p;
}

// Only the Active phase counts; a peer in another phase, or a missing table, gives false.
bool NearbyDriverHost::peer_mid_transfer(const std::string& peer) {
  const auto& table = side_->deps.transfers;
  return table && table->phase_of(lower(peer)) == sm::PeerPhase::Active;
}

bool NearbyDriverHost::is_own_device(const std::string& peer) { return side_->relations->in_roster(lower(peer)); }

std::optional<std::string> NearbyDriverHost::account_of(const std::string& peer) {
  return side_->relations->account_of_device(lower(peer));
}

Result<crypto::PublicKey32> NearbyDriverHost::local_device_pub() {
  auto id = side_->deps.identity->keystore()->nearby_identity();
  if (!id) return fail(id.error());
  return id->device_pub;
}

void NearbyDriverHost::record_peer_mirror(const std::string& peer, const std::shared_ptr<control::MirrorEngine>& mirror) {
  side_->deps.mirrors->register_engine(lower(peer), mirror);
}

// Returns the transport the session talks over: sealed when a pairing record exists, else the
// mirror as it came.
ControlTransportHandle NearbyDriverHost::session_transport(const std::string& peer, ControlTransportHandle mirror,
                                                           const std::optional<control::SealSaltAdv>& salt) {
  // The peer's salt goes to the control service before seal_for runs. A refused salt is only
  // logged at debug level, and the session carries on.
  const std::string want = lower(peer);
  if (salt)
    if (auto ok = side_->deps.control->accept_salt_advert(want, *salt); !ok)
      log::debug("pn::svc::nearby", {{"error", ok.error().display()}},
                 "receive driver: the peer's seal-salt advert was refused");
  // The mirror is moved only inside the taken branch, so it is still valid for the plain return
  // below.
  if (auto r = side_->nearby_record_of(want)) return side_->seal_for(want, *r, std::move(mirror));
  return mirror;
}

std::vector<control::Candidate> NearbyDriverHost::local_candidates(const asio::ip::tcp::endpoint& bound) {
  return local_lan_candidates(bound);
}

asio::awaitable<std::optional<control::Candidate>> NearbyDriverHost::webrtc_candidate() {
  co_return co_await probed_webrtc_candidate(side_->deps.webrtc);
}

std::optional<control::PeerWifiCapsAdv> NearbyDriverHost::peer_wifi_caps() { return running_caps(*side_); }

// The two ids arrive by reference and are copied when this coroutine starts, which for an asio
// awaitable is at the first co_await. The caller must keep them alive until then.
asio::awaitable<Status> NearbyDriverHost::serve_peer_wifi(const std::string& peer_device_id,
                                                          const std::string& session_id, ControlTransportHandle wire,
                                                          control::PeerWifiCapsAdv caps,
                                                          std::optional<std::string> own_token) {
  co_return co_await serve_group(*side_, peer_device_id, session_id, std::move(wire), std::move(caps),
                                 std::move(own_token));
}

// The receiver is looked up afresh at admission, while the context is the one this host was built
// with. A receiver that has stopped since then ends the admission with its error.
asio::awaitable<Status> NearbyDriverHost::admit(ControlTransportHandle primed) {
  auto rx = side_->running_context();
  if (!rx) co_return fail(rx.error());
  sessions::admission::AdmissionInput in;
  in.context = ctx_;
  in.transport = std::move(primed);
  in.receiver = rx->receiver;
  co_return co_await sessions::admission::admit_session(std::move(in));
}

asio::awaitable<Status> NearbyDriverHost::unknown_peer(const std::string& peer) {
  co_return fail(ErrorKind::UnknownDevice, peer);
}

// Closes the record with the reason PeerEnd; release_quick_share closes it the same way but as
// Idle, so the two endings stay distinguishable.
void NearbyDriverHost::quick_share_ended(const std::string& peer) {
  side_->deps.quick_share->end_record(peer, QuickShareEndReason::PeerEnd);
}

void NearbyDriverHost::release_quick_share(const std::string& peer) {
  side_->deps.quick_share->end_record(peer, QuickShareEndReason::Idle);
}

bool NearbyDriverHost::has_quick_share_record(const std::string& peer) {
  const auto& quick = side_->deps.quick_share;
  return quick && quick->record_for_peer(peer).has_value();
}

// ---- a same-account session --------------------------------------------------------------

Result<nearby::same_account_kex::LocalHelloIdentity> SameAccountDriverHost::identity() {
  // Without a certificate envelope there is nothing to prove the account with, so the hello fails
  // as NoAccount before keys are gathered.
  if (ctx_->cert_envelope.empty()) return fail(ErrorKind::NoAccount, "this device holds no device certificate");
  return nearby::same_account_kex::LocalHelloIdentity{ctx_->tls_fingerprint, ctx_->device_signing_key, ctx_->device_pub,
                                                      ctx_->account_key, ctx_->cert_envelope};
}

void SameAccountDriverHost::record_peer_mirror(const std::string& peer,
                                               const std::shared_ptr<control::MirrorEngine>& mirror) {
  side_->deps.mirrors->register_engine(lower(peer), mirror);
}

// Picks the trust lane for a hello, strongest proof first, and the first match wins. A hello
// signed under the current account key never reaches the retired keys, and one signed under a
// retired key never reaches the friend check. An empty result means no lane fits the device.
std::optional<nearby::same_account_kex::TrustLane> SameAccountDriverHost::resolve_lane(
    const control::SessionHello& hello, const std::string& device) {
  if (session_kex::verify_hello(session_kex::fields_of(hello), ctx_->account_key))
    return nearby::same_account_kex::SameAccountLane{};
  // A sibling that missed a rotation still signs under a key this device
  // retired: admitted only to receive the records it lacks.
  if (auto retired = retired_account_keys(lower(device)); !retired.empty())
    for (const auto& key : retired)
      if (session_kex::verify_hello(session_kex::fields_of(hello), key))
        return nearby::same_account_kex::RotationHealLane{std::move(retired)};
  // The friend lane carries the signer's account id and key as the resolver reports them. Without
  // a resolver no hello can take this lane.
  if (ctx_->friend_resolver)
    if (auto signer = ctx_->friend_resolver->signer_of(hello))
      return nearby::same_account_kex::FriendLane{signer->account_id, "", signer->account_key};
  // A sibling of the roster under a key this device does not know yet: it
  // may be ahead (a rotation this device missed), and may hand over records.
  if (auto removed = sibling_ahead(lower(device))) return nearby::same_account_kex::PendingChainLane{std::move(*removed)};
  // Reached when no key check and no roster entry matched. The pending lane just above rests on
  // the roster alone: this function has not verified that hello's signature, so whoever handles
  // the lane must treat the key as unconfirmed.
  return std::nullopt;
}

// Without a resolver the answer is no. The decision is made per account, so the device id is not
// consulted.
bool SameAccountDriverHost::friend_device_allowed(const std::string& account, const std::string&) {
  return ctx_->friend_resolver && ctx_->friend_resolver->device_allowed(account);
}

// The temporary returned by lock() lives until the end of the full expression, so it covers the
// lookup. With no revoked set in the context, no device counts as revoked.
bool SameAccountDriverHost::revoked(const std::string& device) {
  return ctx_->revoked && ctx_->revoked->lock()->contains(lower(device));
}

asio::awaitable<Status> SameAccountDriverHost::seed_epoch(ControlTransportHandle sealed, std::string peer,
                                                          control::SeedEpoch message,
                                                          std::optional<SignedCertBody> pending) {
  auto answer =
      side_->context->answer_seed_epoch(std::move(sealed), std::move(peer), std::move(message), std::move(pending));
  co_return co_await std::move(answer);
}

// A session without a friend account belongs to this device's own account. If that is unknown too,
// nothing is noted.
void SameAccountDriverHost::note_device_account(const std::string& device,
                                                const std::optional<std::string>& friend_account) {
  auto account = friend_account ? friend_account : own_account_id();
  if (account) side_->context->note_device_account(device, *account);
}

std::vector<control::Candidate> SameAccountDriverHost::local_candidates(const asio::ip::tcp::endpoint& bound) {
  return local_lan_candidates(bound);
}

asio::awaitable<std::optional<control::Candidate>> SameAccountDriverHost::webrtc_candidate() {
  co_return co_await probed_webrtc_candidate(side_->deps.webrtc);
}

std::optional<control::PeerWifiCapsAdv> SameAccountDriverHost::peer_wifi_caps() { return running_caps(*side_); }

boost::asio::awaitable<Status> SameAccountDriverHost::serve_peer_wifi(const std::string& peer_device_id,
                                                                      const std::string& session_id,
                                                                      ControlTransportHandle wire,
                                                                      control::PeerWifiCapsAdv caps,
                                                                      std::optional<std::string> own_token) {
  co_return co_await serve_group(*side_, peer_device_id, session_id, std::move(wire), std::move(caps),
                                 std::move(own_token));
}

sessions::recv_engine::ConsentGateVerdict SameAccountDriverHost::consent_gate(
    const std::optional<std::string>& friend_account) {
  // A session of this account's own device is asked about with no account,
  // which clears it; a friend's with its account. Without a gate a friend's
  // session always asks.
  sessions::recv_engine::ConsentGateVerdict v;
  // The verdict starts with the gate enabled and the remaining fields at their defaults. An
  // own-device session returns here with is_friend false; a friend's session with no gate returns
  // with is_friend true and no automatic acceptance filled in.
  v.enabled = true;
  v.is_friend = friend_account.has_value();
  if (!friend_account || !side_->deps.gate) return v;
  // When the gate has an answer it replaces every friend field, is_friend included. When it has
  // none, the starting verdict stands.
  if (auto g = side_->deps.gate->recv_gate_verdict(friend_account, true)) {
    v.is_friend = g->has_account;
    v.auto_accept = g->auto_accept;
    v.graph_fresh = g->graph_fresh;
    v.preauth = g->preauth;
  }
  return v;
}

// Routes the first message of a same-account session by its type. Each branch may move the
// message's contents out, so a branch must return and not fall through to the next check.
asio::awaitable<Status> SameAccountDriverHost::hand_over(ControlMessage first, std::string peer,
                                                         ControlTransportHandle sealed) {
  if (auto* announce = first.get_if<control::SeedEpoch>()) {
    // The nullopt says there is no pending certificate: the peer was not admitted through the
    // pending lane on this path.
    auto answer =
        side_->context->answer_seed_epoch(std::move(sealed), std::move(peer), std::move(*announce), std::nullopt);
    co_return co_await std::move(answer);
  }
  if (auto* sync = first.get_if<control::ProfileSync>()) {
    auto answer = side_->deps.gossip->answer_profile_sync(std::move(sealed), std::move(peer), std::move(*sync));
    co_return co_await std::move(answer);
  }
  using control::ControlKind;
  // The kind is read before the message is moved into the offer call.
  const auto kind = first.kind();
  if (kind == ControlKind::TransferOffer || kind == ControlKind::TransferOfferRespond ||
      kind == ControlKind::TransferSeen) {
    // The offer service writes its stores and tells the page: off the runtime's workers.
    auto context = side_->context;
    // The lambda moves from first and peer through references, so neither may be read after this
    // call. Offer lines need no reply over the sealed wire, which is released with the coroutine.
    async_runtime::run_blocking([&] { context->offer_line(std::move(first), std::move(peer)); });
    co_return Status{};
  }
  co_return fail(ErrorKind::Internal,
                 std::string(first.kind_name()) + " over a same-account session is not handled in this program yet");
}

// Checks refusals before membership: a revoked or removed device gets nothing even if the roster
// still lists it. A store that cannot be opened also gives an empty result, so a read failure
// never admits a device.
std::optional<std::set<std::string, std::less<>>> SameAccountDriverHost::sibling_ahead(const std::string& device) {
  IdentityManager& identity = *side_->deps.identity;
  if (revoked(device)) return std::nullopt;
  auto store = RotationStore::open(identity.data_dir(), identity);
  if (!store) return std::nullopt;
  std::set<std::string, std::less<>> removed;
  // The ids are copied into a set with a transparent comparator, the type the pending lane
  // carries.
  for (auto& id : store->removed_device_ids()) removed.insert(id);
  if (removed.contains(device)) return std::nullopt;
  auto roster = RosterStore::open(identity.data_dir(), identity);
  if (!roster) return std::nullopt;
  const auto own = identity.device_id();
  // This device's own id does not qualify as a sibling. If the own id is unknown, a roster match
  // alone decides.
  for (const auto& e : (*roster)->list_devices())
    if (e.device_id == device && (!own || *own != e.device_id)) return removed;
  // An empty optional differs from an empty set: the first means not a sibling, the second a
  // sibling in an account with no removed devices.
  return std::nullopt;
}

std::vector<crypto::PublicKey32> SameAccountDriverHost::retired_account_keys(const std::string& device) {
  IdentityManager& identity = *side_->deps.identity;
  auto store = RotationStore::open(identity.data_dir(), identity);
  if (!store || store->removed_device_ids().contains(device)) return {};
  // The chain is expected to begin with the current account key, which resolve_lane has already
  // tried. Dropping it leaves the retired keys: a chain of three yields two, and a chain of one
  // yields none, which skips the heal lane.
  auto chain = store->account_key_chain(ctx_->account_key);
  chain.erase(chain.begin());
  return chain;
}

// ---- a certificate link's "candidates" line ------------------------------------------------

Status CertLinkGate::local_identity() {
  if (auto id = side_->deps.identity->keystore()->nearby_identity(); !id) return fail(id.error());
  return {};
}

// Must succeed before hello_seen_recently, candidates_cache or serve is called, since they
// dereference the receiver kept in rx_.
Status CertLinkGate::running_receiver() {
  auto rx = side_->running_context();
  if (!rx) return fail(rx.error());
  // candidates_cache() returns a reference to this cache, so its absence has to be an error here.
  if (!rx->receiver->cert_link_candidates)
    return fail(ErrorKind::Internal, "the running receiver keeps no cert-link candidates cache");
  // Stored only after the check, so a failed call leaves rx_ as it was.
  rx_ = std::move(*rx);
  return {};
}

// A receiver without a replay cache reports every hello as not seen.
bool CertLinkGate::hello_seen_recently(const std::array<std::uint8_t, 16>& id) {
  return rx_.receiver->hello_replay && rx_.receiver->hello_replay->seen_recently(id);
}

bool CertLinkGate::friend_device_allowed(const std::string& account) {
  return ctx_->friend_resolver && ctx_->friend_resolver->device_allowed(account);
}

bool CertLinkGate::device_revoked(const std::string& device) {
  return ctx_->revoked && ctx_->revoked->lock()->contains(lower(device));
}

// Runs the whole session of an accepted line: registers the mirror and the key, fills the engine's
// input, waits for the engine and then cleans up.
asio::awaitable<Status> CertLinkGate::serve(const outbound::CertLinkInput& in, std::array<std::uint8_t, 16> sid,
                                            crypto::SecretKey32 key) {
  sessions::NearbyReceiver& receiver = *rx_.receiver;
  const std::string sid_hex = encoding::to_hex(sid);
  // The peer id is the SHA-256 of its device public key in hex, 64 characters; the 16-byte session
  // id becomes 32.
  const std::string peer_id = encoding::to_hex(crypto::sha256(in.peer_device_pub));
  auto mirror = control::MirrorEngine::create(receiver.clock, ControlWireKind::Ble, wire_);
  // Registered under the peer id here and under the session id next; both happen before the engine
  // starts.
  side_->deps.mirrors->register_engine(peer_id, mirror);
  if (auto registered = sessions::register_session_mirror(receiver, sid_hex, mirror); !registered)
    co_return fail(registered.error());
  if (receiver.data_path)
    if (auto keyed = receiver.data_path->register_session_key(sid, key); !keyed) {
      // Undoes the session registration just made, so a failed key leaves no session mirror
      // behind.
      sessions::remove_session_mirror(receiver, sid_hex);
      co_return fail(keyed.error());
    }
  sessions::recv_engine::ReceiveEngineInput e;
  e.receiver = rx_;
  e.session_template = IncomingNearbySession{sid_hex, peer_id, name_, type_, tls_fp_, in.friend_account, std::nullopt};
  // The seal wraps the mirror, so the engine's messages pass through both. The device keys go in
  // as own first, then peer.
  e.transport = nearby::same_account_kex::new_peer_seal(mirror, key, in.own_device_pub, in.peer_device_pub);
  e.session_id_text = sid_hex;
  e.session_id = sid;
  e.session_key = key;
  e.peer_device_id = peer_id;
  e.local_device_id = encoding::to_hex(crypto::sha256(in.own_device_pub));
  e.is_friend = in.friend_account.has_value();
  e.friend_account = in.friend_account;
  // A friend's session carries the friend's account; otherwise the peer shares this device's
  // account. If that is unknown, the field stays unset.
  if (in.friend_account) {
    e.peer_account_id = in.friend_account;
  } else if (auto own = side_->own_account_id()) {
    e.peer_account_id = own;
  }
  // The sender's uploader presents its device key as the session's key.
  e.peer_identity = sessions::PeerIdentity{in.peer_device_pub, tls_fp_, peer_id};
  // Built with no hold of its own. It lives in this coroutine's frame and so outlasts the engine
  // awaited below.
  SameAccountDriverHost engine_host(side_, ctx_, nullptr);
  auto engine = sessions::recv_engine::serve_after_candidates(engine_host, std::move(e));
  auto result = co_await std::move(engine);
  // The session mirror is removed whether the engine succeeded or failed.
  sessions::remove_session_mirror(receiver, sid_hex, mirror.get());
  // The data path forgets the key only after a successful run; after an error the key stays
  // registered there.
  if (result && receiver.data_path) receiver.data_path->forget_session(sid);
  co_return result;
}

}  // namespace pn::receive_drivers
