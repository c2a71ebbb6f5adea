#include "runtime/core_session/ble_sibling_auth.hpp"

#include <chrono>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "domain/crypto/encoding.hpp"
#include "domain/crypto/kex.hpp"
#include "domain/crypto/primitives.hpp"
#include "obs/log/log.hpp"
#include "runtime/core_session/core_session.hpp"
#include "runtime/core_session/nearby_routing.hpp"
#include "runtime/core_session/receive_parts.hpp"
#include "services/control/service.hpp"
#include "services/discovery/unified/hub.hpp"
#include "services/quick_share/quick_share.hpp"
#include "services/nearby/same_account/kex_responder.hpp"
#include "services/sessions/outbound/cert_kex.hpp"
#include "services/sessions/receiver/replay_cache.hpp"
#include "wires/ble/line_transport.hpp"
#include "wires/ble/router.hpp"
#include "wires/ble/service.hpp"

namespace pn::core_session {

namespace {

namespace asio = boost::asio;
namespace kex = nearby::same_account_kex;
constexpr std::string_view kLog = "pn::wire::ble";
std::string cut16(std::string_view s) { return std::string(s.substr(0, 16)); }

Result<outbound::KexIdentity> kex_identity(CoreSession& s) {
  auto id = s.keystore().nearby_identity();
  if (!id) return fail(id.error());
  auto cert = s.identity_manager().self_cert();
  auto account = s.keystore().account_identity();
  if (!cert || !account) return fail(ErrorKind::NoAccount, "this device holds no device certificate");
  outbound::KexIdentity me;
  me.device_seed = id->device_seed;
  me.device_pub = id->device_pub;
  me.cert = std::move(*cert);
  me.tls_cert_fp_hex = encoding::to_hex(crypto::sha256(id->tls_cert_der));
  me.account_key = account->account.public_key;
  return me;
}

// The texts: the peer's TLS fingerprint, name and device type, as its
// certificate hello named them (a session over the link shows them).
void store_cert_link_keys(CoreSession& s, const std::string& peer, const crypto::SecretKey32& key,
                          const crypto::PublicKey32& peer_pub, const std::string& peer_tls_fp,
                          const std::string& peer_name, const std::string& peer_type) {
  control::CertLinkKeys keys;
  keys.texts[0] = peer_tls_fp;
  keys.texts[1] = peer_name;
  keys.texts[2] = peer_type;
  keys.seal_key = key;
  keys.peer_ordering = peer_pub;
  s.control->cert_link_keys_for(peer, std::move(keys));
}

// The authenticated conn becomes the peer's control wire.
void promote(CoreSession& s, const std::string& conn, const std::string& peer) {
  s.pairing->remember_conn_peer(conn, peer);
  s.pairing->remember_ble_handle(peer, conn);
  if (!s.ble_control) return;
  s.ble_control->mark_authenticated(conn, std::nullopt, false);
  unified::on_control_wire_up(s.shared_from_this(), peer, true);
  s.ble_control->arm_listener(conn, peer, false);
}

asio::awaitable<Result<outbound::CertKexOutcome>> sibling_kex(std::shared_ptr<CoreSession> s, std::string conn,
                                                              std::string peer) {
  using namespace asio::experimental::awaitable_operators;
  auto raw = s->ble_control ? s->ble_control->raw_conn(conn) : nullptr;
  if (!raw) co_return fail(ErrorKind::Transport, "sibling auth: no BLE control wire for conn {}", conn);
  auto me = kex_identity(*s);
  if (!me) co_return fail(me.error());
  std::array<std::uint8_t, 16> sid{};
  if (auto r = crypto::fill_random(sid); !r) co_return fail(ErrorKind::Internal, "{}", r.error());
  auto transport = wires::ble::line_transport(raw);
  std::shared_ptr<Clock> clock = s->clock_handle();
  auto run = outbound::initiate(transport, *me, sid, session_kex::OwnAccount{}, *clock);
  auto limit = clock->sleep_for(std::chrono::milliseconds(kCertAuthBudgetMs));
  auto raced = co_await (std::move(run) || std::move(limit));
  if (raced.index() == 1) co_return fail(ErrorKind::Transport, "sibling auth: peer did not complete the same-account KEX in time");
  auto outcome = std::move(std::get<0>(raced));
  if (!outcome) co_return outcome;
  if (outcome->peer_device_id != peer)
    co_return fail(ErrorKind::VerificationFailed, "sibling auth: dialed {} but {} answered", cut16(peer),
                   cut16(outcome->peer_device_id));
  store_cert_link_keys(*s, peer, outcome->session_key, outcome->peer_device_pub, outcome->peer_tls_cert_fp,
                       outcome->peer_name, "");
  co_return outcome;
}

asio::awaitable<void> run_ble_cert_auth(std::weak_ptr<CoreSession> weak, std::string conn, std::string peer) {
  std::shared_ptr<CoreSession> s = weak.lock();
  if (!s) co_return;
  auto run = sibling_kex(s, conn, peer);
  auto outcome = co_await std::move(run);
  if (outcome) {
    promote(*s, conn, peer);
    log::info(kLog, {{"peer", cut16(peer)}, {"friend", "false"}}, "BLE control link AUTHENTICATED (cert KEX)");
    co_return;
  }
  log::warn(kLog, {{"peer", cut16(peer)}, {"friend", "false"}, {"error", outcome.error().display()}, {"silent", "false"}},
            "BLE link failed to authenticate — dropping it and cooling the dial down");
  if (s->ble_control) s->ble_control->cool_down_failed_link(conn, peer, kCertAuthCoolDownMs);
  s->unified_hub->refresh_device_row(peer, UnifiedLinkState::Failed,
                                     std::string("device could not prove it belongs to this account"));
}

}  // namespace

void start_cert_auth_for_dialed_peer(const std::shared_ptr<CoreSession>& s, const std::string& conn,
                                     const std::string& peer) {
  if (!s->ble_control || s->ble_control->is_authenticated(conn)) return;
  if (s->quick_share->record_for_peer(peer)) return;
  if (s->classify_peer_device(peer) != CoreSession::PeerClass::SameAccount || !s->ble_peer_trust(peer)) return;
  s->spawn_tracked(run_ble_cert_auth(s, conn, peer));
}

asio::awaitable<Status> answer_cert_hello(std::shared_ptr<CoreSession> s, std::string conn,
                                          std::shared_ptr<wires::ble::BleRawConn> raw, std::string line) {
  auto parsed = ControlMessage::decode_line(line);
  const auto* hello = parsed ? parsed->get_if<control::SessionHello>() : nullptr;
  if (!hello) co_return fail(ErrorKind::Protocol, "expected session-hello over BLE");
  auto transport = wires::ble::line_transport(raw);
  auto sid = encoding::from_hex_array<16>(hello->session_id);
  if (!sid || hello->session_id.size() != 32)
    co_return fail(ErrorKind::Protocol, "sibling auth: bad session id in same-account hello");
  if (auto peer = s->pairing->peer_for_conn(conn); peer && s->quick_share->record_for_peer(*peer)) {
    co_await kex::send_refusal(transport, *sid);
    co_return fail(ErrorKind::VerificationFailed, "sibling auth: this conn is carrying a live Quick Share session");
  }
  // The same cache as the receive side's: a hello is served once whichever wire brought it.
  if (!s->receive_->hello_replay->remember(*sid))
    co_return fail(ErrorKind::Protocol, "sibling auth: replayed same-account session-hello (C.1 replay cache)");
  auto account = s->keystore().account_identity();
  auto own_cert = s->identity_manager().self_cert();
  auto nearby = s->keystore().nearby_identity();
  if (!account || !own_cert || !nearby) {
    co_await kex::send_refusal(transport, *sid);
    co_return fail(ErrorKind::NoAccount, "this device holds no device certificate");
  }
  auto verified = session_kex::verify_hello(session_kex::fields_of(*hello), account->account.public_key);
  if (!verified) {
    co_await kex::send_refusal(transport, *sid);
    co_return fail(ErrorKind::VerificationFailed, "sibling auth: cert verifies under neither our account nor a pinned friend");
  }
  if (s->revoked_devices().contains(encoding::to_hex(crypto::sha256(verified->body.did)))) {
    co_await kex::send_refusal(transport, *sid);
    co_return fail(ErrorKind::VerificationFailed, "sibling auth: device revoked on this account");
  }
  const kex::TrustLane lane = kex::SameAccountLane{};
  if (auto reject = kex::check_named_tier(hello->tier, lane)) {
    co_await kex::send_refusal_with_reject(transport, *sid, *reject);
    co_return fail(ErrorKind::VerificationFailed, "sibling auth: hello names trust lane {} but it resolves as same-account",
                   hello->tier ? std::string(control::tier_name(*hello->tier)) : std::string("None"));
  }
  kex::LocalHelloIdentity me{encoding::to_hex(crypto::sha256(nearby->tls_cert_der)), nearby->device_seed,
                             nearby->device_pub, account->account.public_key, cert_envelope::encode(*own_cert)};
  auto responded = kex::respond(transport, std::move(me), *sid, *hello, lane);
  auto keys = co_await std::move(responded);
  if (!keys) co_return fail(keys.error());
  const std::string peer = encoding::to_hex(crypto::sha256(keys->peer_device_pub));
  if (auto ids = s->identity_ids()) s->proven_device_accounts.lock()->insert(peer, ids->account_id);
  store_cert_link_keys(*s, peer, keys->session_key, keys->peer_device_pub, keys->peer_tls_cert_fp, keys->peer_name,
                       keys->peer_device_type);
  promote(*s, conn, peer);
  log::info(kLog, {{"peer", cut16(peer)}, {"friend", "false"}}, "answered a BLE control-link authentication (cert KEX)");
  co_return Status{};
}

}  // namespace pn::core_session
