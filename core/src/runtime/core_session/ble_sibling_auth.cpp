#include "runtime/core_session/ble_sibling_auth.hpp"

#include <algorithm>
#include <chrono>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "domain/crypto/encoding.hpp"
#include "domain/crypto/kex.hpp"
#include "domain/crypto/primitives.hpp"
#include "obs/log/log.hpp"
#include "runtime/core_session/ble_cert_link.hpp"
#include "runtime/core_session/core_session.hpp"
#include "runtime/core_session/nearby_routing.hpp"
#include "session/receive_drivers/receive_drivers.hpp"
#include "services/control/service.hpp"
#include "services/discovery/unified/hub.hpp"
#include "services/quick_share/quick_share.hpp"
#include "services/nearby/same_account/kex_responder.hpp"
#include "services/sessions/receiver/replay_cache.hpp"
#include "wires/ble/line_transport.hpp"
#include "wires/ble/router.hpp"
#include "wires/ble/service.hpp"

namespace pn::core_session {

namespace asio = boost::asio;
namespace kex = nearby::same_account_kex;

namespace {

constexpr std::string_view kLog = "pn::wire::ble";
constexpr std::int64_t kFriendDialWindowMs = 4'000;
constexpr int kFriendDialSkippedLines = 4;
std::string cut16(std::string_view s) { return std::string(s.substr(0, 16)); }

bool ascii_iequal(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// The account behind a hello's certificate: this device's, or a friend's.
struct HelloSigner {
  std::optional<std::string> friend_account;  // none: this device's own account
  crypto::PublicKey32 account_key{};
};

std::optional<HelloSigner> identify_sender(CoreSession& s, const control::SessionHello& hello,
                                           const crypto::PublicKey32& own_key) {
  const auto fields = session_kex::fields_of(hello);
  if (session_kex::verify_hello(fields, own_key)) return HelloSigner{std::nullopt, own_key};
  const ContactStore contacts = *s.contact_store.lock();
  for (const auto& [key, value] : contacts.fields) {
    if (!key.starts_with(kContactFieldPrefix)) continue;
    const std::string account = key.substr(kContactFieldPrefix.size());
    auto rec = contact_store::get(contacts, account);
    if (!rec || rec->level != ContactLevel::Friend) continue;
    crypto::PublicKey32 friend_key{};
    std::copy(rec->pubkey.begin(), rec->pubkey.end(), friend_key.begin());
    if (session_kex::verify_hello(fields, friend_key)) return HelloSigner{account, friend_key};
  }
  return std::nullopt;
}

// The dial ended before any line came back or before the pre-hello went out.
struct DialFailure {
  PnError error;
  bool keep_row = false;  // the unified row is left as it is
};

asio::awaitable<Result<outbound::CertKexOutcome>> sibling_kex(std::weak_ptr<CoreSession> weak,
                                                              std::shared_ptr<wires::ble::BleRawConn> raw,
                                                              std::string peer) {
  using namespace asio::experimental::awaitable_operators;
  std::optional<Result<outbound::KexIdentity>> me;
  std::shared_ptr<Clock> clock;
  if (auto s = weak.lock()) {
    me = outbound::cert_kex_identity(s->identity_manager());
    clock = s->clock_handle();
  }
  if (!me) co_return fail(PnError::cancelled());
  if (!*me) co_return fail(me->error());
  std::array<std::uint8_t, 16> sid{};
  if (auto r = crypto::fill_random(sid); !r) co_return fail(ErrorKind::Internal, "{}", r.error());
  auto transport = wires::ble::line_transport(raw);
  auto run = outbound::initiate(transport, **me, sid, session_kex::OwnAccount{}, *clock);
  auto limit = clock->sleep_for(std::chrono::milliseconds(kCertAuthBudgetMs));
  auto raced = co_await (std::move(run) || std::move(limit));
  if (raced.index() == 1) co_return fail(ErrorKind::Transport, "sibling auth: peer did not complete the same-account KEX in time");
  auto outcome = std::move(std::get<0>(raced));
  if (!outcome) co_return outcome;
  if (outcome->peer_device_id != peer)
    co_return fail(ErrorKind::VerificationFailed, "sibling auth: dialed {} but {} answered", cut16(peer),
                   cut16(outcome->peer_device_id));
  auto s = weak.lock();
  if (!s) co_return fail(PnError::cancelled());
  store_cert_link_keys(*s, peer, outcome->session_key, outcome->peer_device_pub, outcome->peer_tls_cert_fp,
                       outcome->peer_name, outcome->peer_device_type);
  co_return outcome;
}

// This device's pre-hello, then the friend's certificate hello answered.
asio::awaitable<std::optional<DialFailure>> friend_dial(std::weak_ptr<CoreSession> weak, std::string conn,
                                                        std::shared_ptr<wires::ble::BleRawConn> raw, std::string peer,
                                                        std::string friend_account) {
  using namespace asio::experimental::awaitable_operators;
  const DialFailure gone{PnError::cancelled(), true};
  auto s = weak.lock();
  if (!s) co_return gone;
  if (!s->identity_ids()) co_return DialFailure{PnError(ErrorKind::NoAccount, "friend dial: this device has no account"), true};
  if (!friend_acl_names_this_device(*s, friend_account)) {
    log::warn(kLog, {{"account", friend_account.substr(0, 8)}}, "not dialing a friend this device's ACL discloses nothing to");
    co_return DialFailure{PnError(ErrorKind::VerificationFailed, "friend dial: our own device ACL for this friend omits this device"),
                          true};
  }
  auto relation = s->account_relation(friend_account);
  if (!relation.contact) co_return DialFailure{PnError(ErrorKind::VerificationFailed, "friend dial: no contact record"), true};
  crypto::PublicKey32 friend_key{};
  std::copy(relation.contact->pubkey.begin(), relation.contact->pubkey.end(), friend_key.begin());
  std::array<std::uint8_t, 16> sid{};
  if (auto r = crypto::fill_random(sid); !r) co_return DialFailure{PnError(ErrorKind::Internal, r.error()), true};
  auto tag = friend_dial_tag(*s, friend_key);
  if (!tag) co_return DialFailure{tag.error(), true};
  const std::string minted = encoding::to_hex(sid);
  if (auto sent = raw->send_message(ControlMessage(control::FriendDial{minted, *tag})); !sent)
    co_return DialFailure{sent.error(), true};

  std::shared_ptr<Clock> clock = s->clock_handle();
  s.reset();  // not across the friend's answer
  const std::int64_t deadline = clock->monotonic_ms() + kCertAuthBudgetMs;
  const std::int64_t window_end = clock->monotonic_ms() + kFriendDialWindowMs;
  int skipped = 0;
  bool got_line = false;
  std::optional<control::SessionHello> hello;
  while (!hello) {
    const std::int64_t now = clock->monotonic_ms();
    if (now >= deadline)
      co_return DialFailure{PnError(ErrorKind::Transport, "friend dial: peer did not answer the pre-hello with a cert hello in time"),
                            !got_line};
    const bool in_window = now < window_end;
    auto next = raw->poll_recv_line();
    auto limit = clock->sleep_until(in_window ? window_end : deadline);
    auto raced = co_await (std::move(next) || std::move(limit));
    if (raced.index() == 1) {
      s = weak.lock();
      if (!s) co_return gone;
      if (in_window && !s->ble_control->conn_frame_seen(conn))
        co_return DialFailure{PnError(ErrorKind::Transport,
                                      "friend dial: peer accepted the GATT link but never opened a control wire on it "
                                      "\u2014 it refused the connection at admission"),
                              !got_line};
      co_return DialFailure{PnError(ErrorKind::Transport, "friend dial: peer did not answer the pre-hello with a cert hello in time"),
                            !got_line};
    }
    auto line = std::move(std::get<0>(raced));
    if (!line) co_return DialFailure{line.error(), !got_line};
    got_line = true;
    auto parsed = ControlMessage::decode_line(*line);
    if (parsed)
      if (const auto* h = parsed->get_if<control::SessionHello>(); h && !h->device_cert.empty()) {
        hello = *h;
        break;
      }
    if (++skipped > kFriendDialSkippedLines)
      co_return DialFailure{PnError(ErrorKind::Protocol, "friend dial: peer answered the pre-hello with no cert hello")};
  }
  if (!ascii_iequal(hello->session_id, minted))
    co_return DialFailure{PnError(ErrorKind::VerificationFailed,
                                  fmt::format("friend dial: {} answered with session {}, not the one we minted", cut16(peer),
                                              cut16(hello->session_id)))};
  if (!(s = weak.lock())) co_return gone;
  auto answered = answer_cert_hello_as(std::move(s), conn, raw, std::move(*hello), peer, friend_account);
  auto done = co_await std::move(answered);
  if (!done) co_return DialFailure{done.error()};
  co_return std::nullopt;
}

asio::awaitable<void> run_ble_cert_auth(std::weak_ptr<CoreSession> weak, std::string conn, std::string peer) {
  std::shared_ptr<CoreSession> s = weak.lock();
  if (!s || !s->ble_control) co_return;
  std::optional<std::string> friend_account;
  std::optional<DialFailure> failure;
  auto raw = s->ble_control->raw_conn(conn);
  if (!raw) {
    failure = DialFailure{PnError(ErrorKind::Transport, fmt::format("sibling auth: no BLE control wire for conn {}", cut16(conn)))};
  } else {
    auto account = s->account_of_device(peer);
    const auto relation = account ? s->account_relation(*account) : AccountRelation{};
    // The session only for each step: the exchanges wait on the peer.
    if (relation.kind == AccountRelation::Kind::OwnAccount) {
      s.reset();
      auto run = sibling_kex(weak, raw, peer);
      auto outcome = co_await std::move(run);
      if (!(s = weak.lock())) co_return;
      if (outcome) promote_authenticated_link(*s, conn, peer, std::nullopt);
      else failure = DialFailure{outcome.error()};
    } else if (relation.kind == AccountRelation::Kind::Contact) {
      friend_account = *account;
      s.reset();
      auto run = friend_dial(weak, conn, raw, peer, *account);
      failure = co_await std::move(run);
      if (!(s = weak.lock())) co_return;
    } else {
      failure = DialFailure{PnError(ErrorKind::VerificationFailed,
                                    fmt::format("sibling auth: {} belongs to neither our account nor a pinned friend", cut16(peer)))};
    }
  }
  const std::string is_friend = friend_account ? "true" : "false";
  if (!failure) {
    s->ble_control->mark_reconnect_peer_authenticated(peer);
    log::info(kLog, {{"peer", cut16(peer)}, {"friend", is_friend}}, "BLE control link AUTHENTICATED (cert KEX)");
    co_return;
  }
  log::warn(kLog, {{"peer", cut16(peer)}, {"friend", is_friend}, {"error", failure->error.display()}, {"silent", is_friend}},
            "BLE link failed to authenticate \u2014 dropping it and cooling the dial down");
  s->ble_control->cool_down_failed_link(conn, peer, kCertAuthCoolDownMs);
  if (!failure->keep_row)
    s->unified_hub->refresh_device_row(peer, UnifiedLinkState::Failed,
                                       std::string("device could not prove it belongs to this account"));
}

}  // namespace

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

void promote_authenticated_link(CoreSession& s, const std::string& conn, const std::string& peer,
                                const std::optional<std::string>& friend_account) {
  if (friend_account) s.proven_device_accounts.lock()->insert(peer, *friend_account);
  else if (auto ids = s.identity_ids()) s.proven_device_accounts.lock()->insert(peer, ids->account_id);
  s.pairing->remember_conn_peer(conn, peer);
  s.pairing->remember_ble_handle(peer, conn);
  if (!s.ble_control) return;
  s.ble_control->mark_authenticated(conn, friend_account, false);
  unified::on_control_wire_up(s.shared_from_this(), peer, !friend_account);
  s.ble_control->arm_listener(conn, peer, false);
}

bool friend_acl_names_this_device(CoreSession& s, const std::string& friend_account) {
  // The friend's device list holds device ids: this device's, not its account's.
  auto own = s.keystore().device_id_hex();
  if (!own) return false;
  std::optional<ContactRecord> contact;
  {
    auto store = s.contact_store.lock();
    contact = contact_store::get_raw(*store, friend_account);
  }
  return contact && contact->level == ContactLevel::Friend &&
         std::find(contact->device_acl.begin(), contact->device_acl.end(), *own) != contact->device_acl.end();
}

void start_cert_auth_for_dialed_peer(const std::shared_ptr<CoreSession>& s, const std::string& conn,
                                     const std::string& peer) {
  if (!s->ble_control || s->ble_control->is_authenticated(conn)) return;
  if (s->quick_share()->record_for_peer(peer)) return;
  // The peer's own link to this device already carries it.
  if (s->ble_control->peer_has_inbound_link(peer)) return;
  const auto cls = s->classify_peer_device(peer);
  if (cls != CoreSession::PeerClass::SameAccount && cls != CoreSession::PeerClass::Friend) return;
  if (!s->ble_peer_trust(peer)) return;
  s->spawn_tracked(run_ble_cert_auth(s, conn, peer));
}

asio::awaitable<Status> answer_cert_hello(std::shared_ptr<CoreSession> s, std::string conn,
                                          std::shared_ptr<wires::ble::BleRawConn> raw, std::string line) {
  auto parsed = ControlMessage::decode_line(line);
  const auto* hello = parsed ? parsed->get_if<control::SessionHello>() : nullptr;
  if (!hello) co_return fail(ErrorKind::Protocol, "expected session-hello over BLE");
  auto answered = answer_cert_hello_as(std::move(s), std::move(conn), std::move(raw), *hello, std::nullopt, std::nullopt);
  co_return co_await std::move(answered);
}

asio::awaitable<Status> answer_cert_hello_as(std::shared_ptr<CoreSession> s, std::string conn,
                                             std::shared_ptr<wires::ble::BleRawConn> raw, control::SessionHello hello,
                                             std::optional<std::string> expected_device,
                                             std::optional<std::string> expected_friend) {
  auto transport = wires::ble::line_transport(raw);
  auto sid = encoding::from_hex_array<16>(hello.session_id);
  if (auto peer = s->pairing->peer_for_conn(conn); peer && s->quick_share()->record_for_peer(*peer)) {
    if (sid) co_await kex::send_refusal(transport, *sid);
    co_return fail(ErrorKind::VerificationFailed, "sibling auth: this conn is carrying a live Quick Share session");
  }
  if (!sid || hello.session_id.size() != 32)
    co_return fail(ErrorKind::Protocol, "sibling auth: bad session id in same-account hello");
  // The same cache as the receive side's: a hello is served once whichever wire brought it.
  // A friend dial's hello carries the id this device minted itself.
  if (!expected_device && !s->receive_drivers().hello_replay()->remember(*sid))
    co_return fail(ErrorKind::Protocol, "sibling auth: replayed same-account session-hello (C.1 replay cache)");
  auto account = s->keystore().account_identity();
  auto own_cert = s->identity_manager().self_cert();
  auto nearby = s->keystore().nearby_identity();
  if (!account || !own_cert || !nearby) {
    co_await kex::send_refusal(transport, *sid);
    co_return fail(ErrorKind::NoAccount, "this device holds no device certificate");
  }
  auto signer = identify_sender(*s, hello, account->account.public_key);
  if (!signer) {
    co_await kex::send_refusal(transport, *sid);
    co_return fail(ErrorKind::VerificationFailed, "sibling auth: cert verifies under neither our account nor a pinned friend");
  }
  if (expected_friend && signer->friend_account != expected_friend) {
    co_await kex::send_refusal(transport, *sid);
    co_return fail(ErrorKind::VerificationFailed, "friend dial: opened for friend {} but the answering cert resolves as {}",
                   cut16(*expected_friend), signer->friend_account ? cut16(*signer->friend_account) : "our own account");
  }
  if (signer->friend_account && !friend_acl_names_this_device(*s, *signer->friend_account)) {
    co_await kex::send_refusal(transport, *sid);
    co_return fail(ErrorKind::VerificationFailed, "sibling auth: friend link targets a device not in this friend's device ACL");
  }
  if (!signer->friend_account) {
    auto verified = session_kex::verify_hello(session_kex::fields_of(hello), account->account.public_key);
    if (verified && s->revoked_devices().contains(encoding::to_hex(crypto::sha256(verified->body.did)))) {
      co_await kex::send_refusal(transport, *sid);
      co_return fail(ErrorKind::VerificationFailed, "sibling auth: device revoked on this account");
    }
  }
  const kex::TrustLane lane = signer->friend_account
                                  ? kex::TrustLane(kex::FriendLane{*signer->friend_account, "", signer->account_key})
                                  : kex::TrustLane(kex::SameAccountLane{});
  const std::string_view lane_name = signer->friend_account ? "friend" : "same-account";
  if (auto reject = kex::check_named_tier(hello.tier, lane)) {
    co_await kex::send_refusal_with_reject(transport, *sid, *reject);
    co_return fail(ErrorKind::VerificationFailed, "sibling auth: hello names trust lane {} but it resolves as {}",
                   hello.tier ? std::string(control::tier_name(*hello.tier)) : std::string("None"), lane_name);
  }
  kex::LocalHelloIdentity me{encoding::to_hex(crypto::sha256(nearby->tls_cert_der)), nearby->device_seed,
                             nearby->device_pub, account->account.public_key, cert_envelope::encode(*own_cert)};
  auto responded = kex::respond(transport, std::move(me), *sid, hello, lane);
  const std::weak_ptr<CoreSession> weak = std::exchange(s, nullptr);  // not across the peer's answer
  auto keys = co_await std::move(responded);
  if (!keys) co_return fail(keys.error());
  if (!(s = weak.lock())) co_return fail(PnError::cancelled());
  const std::string peer = encoding::to_hex(crypto::sha256(keys->peer_device_pub));
  if (expected_device && peer != *expected_device)
    co_return fail(ErrorKind::VerificationFailed, "sibling auth: dialed {} but {} answered", cut16(*expected_device),
                   cut16(peer));
  store_cert_link_keys(*s, peer, keys->session_key, keys->peer_device_pub, keys->peer_tls_cert_fp, keys->peer_name,
                       keys->peer_device_type);
  promote_authenticated_link(*s, conn, peer, signer->friend_account);
  log::info(kLog, {{"peer", cut16(peer)}, {"friend", signer->friend_account ? "true" : "false"}},
            "answered a BLE control-link authentication (cert KEX)");
  co_return Status{};
}

}  // namespace pn::core_session
