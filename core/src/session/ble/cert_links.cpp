/*
 * Authenticates BLE control links by certificate key exchange, for links this device dialed and
 * for hellos or friend pre-hellos that arrive on one. A dialed link passes from dialed_link_up to
 * a spawned authenticate, which opens the exchange with a device of its own account, or sends a
 * friend a tagged pre-hello and answers the certificate hello that comes back. Each successful
 * route stores the link keys first and promotes the conn second, while a failed dial cools the
 * link down. During the key exchange itself the service is held only weakly, so it must be locked
 * again afterwards and may be gone.
 */
#include "session/ble/cert_links.hpp"

#include <algorithm>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <chrono>

#include "domain/crypto/encoding.hpp"
#include "domain/crypto/kex.hpp"
#include "domain/crypto/primitives.hpp"
#include "obs/log/log.hpp"
#include "obs/log/targets.hpp"
#include "services/nearby/same_account/kex_responder.hpp"
#include "services/quick_share/quick_share.hpp"
#include "services/sessions/receiver/replay_cache.hpp"
#include "wires/ble/line_transport.hpp"
#include "wires/ble/router.hpp"
#include "wires/ble/service.hpp"

namespace pn::ble_service {

namespace asio = boost::asio;
namespace kex = nearby::same_account_kex;

namespace {

// Measured from the moment the pre-hello is sent. A conn on which no frame was seen by the end of
// this window is reported as refused at admission.
constexpr std::int64_t kFriendDialWindowMs = 4'000;
// Lines other than a certificate hello that are passed over: four are tolerated and the fifth ends
// the dial.
constexpr int kFriendDialSkippedLines = 4;
std::string cut16(std::string_view s) { return std::string(s.substr(0, 16)); }

// Session ids are hex text and a peer may write them in either case, so "AB" has to match "ab".
// The cast to unsigned char is needed because tolower is undefined for negative char values.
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

// The signer is found by trying keys, not by believing a claim in the hello: this device's own
// account key first, then each friend's, and the first that verifies decides. With nullopt no
// known account signed it.
std::optional<HelloSigner> identify_sender(CertLinkContext& context, const control::SessionHello& hello,
                                           const crypto::PublicKey32& own_key) {
  const auto fields = session_kex::fields_of(hello);
  if (session_kex::verify_hello(fields, own_key)) return HelloSigner{std::nullopt, own_key};
  for (const auto& [account, key] : context.friend_account_keys())
    if (session_kex::verify_hello(fields, key)) return HelloSigner{account, key};
  return std::nullopt;
}

// The dial ended before any line came back or before the pre-hello went out.
struct DialFailure {
  PnError error;
  bool keep_row = false;  // the unified row is left as it is
};

}  // namespace

// What the answer to a friend's pre-hello checks.
class CertLinks::Gate final : public wires::ble::FriendDialGate {
 public:
  // Held weakly so that a gate kept elsewhere does not keep the service alive. Once the service is
  // gone each check answers false or nullopt, which counts as a refusal.
  explicit Gate(std::weak_ptr<CertLinks> links) : links_(std::move(links)) {}
  bool remember_session(const std::array<std::uint8_t, 16>& id) override {
    auto l = links_.lock();
    // One cache with the session hellos: an id is served once whichever line brought it.
    return l && l->parts_.hello_replay->remember(id);
  }
  std::optional<wires::ble::FriendDialMatch> match_tag(const std::string& tag) override {
    auto l = links_.lock();
    if (!l) return std::nullopt;
    return l->parts_.context->match_friend_tag(tag);
  }
  bool lets_this_device_in(const std::string& friend_account) override {
    auto l = links_.lock();
    return l && l->parts_.context->friend_acl_names_this_device(friend_account);
  }
  bool is_contact(const std::string& account) override {
    auto l = links_.lock();
    return l && l->parts_.relations->account_relation(account).kind == AccountRelation::Kind::Contact;
  }

 private:
  const std::weak_ptr<CertLinks> links_;
};

// The exchanges this device opens, holding the service weakly and taking it
// only for the steps between the peer's answers.
struct CertLinks::Run {
  static asio::awaitable<Result<outbound::CertKexOutcome>> sibling_kex(std::weak_ptr<CertLinks> weak,
                                                                       std::shared_ptr<wires::ble::BleRawConn> raw,
                                                                       std::string peer) {
    using namespace asio::experimental::awaitable_operators;
    // Stays empty only if the service is already gone, which keeps that case apart from an
    // identity lookup that ran and returned its own error.
    std::optional<Result<outbound::KexIdentity>> me;
    std::shared_ptr<Clock> clock;
    if (auto l = weak.lock()) {
      me = l->parts_.context->kex_identity();
      clock = l->parts_.clock;
    }
    if (!me) co_return fail(PnError::cancelled());
    if (!*me) co_return fail(me->error());
    std::array<std::uint8_t, 16> sid{};
    if (auto r = crypto::fill_random(sid); !r) co_return fail(ErrorKind::Internal, "{}", r.error());
    auto transport = wires::ble::line_transport(raw);
    auto run = outbound::initiate(transport, **me, sid, session_kex::OwnAccount{}, *clock);
    auto limit = clock->sleep_for(std::chrono::milliseconds(kCertAuthBudgetMs));
    // The first of the two to finish cancels the other, and index 1 is the timer. Without the race
    // a peer that never answers would hold this coroutine open.
    auto raced = co_await (std::move(run) || std::move(limit));
    if (raced.index() == 1)
      co_return fail(ErrorKind::Transport, "sibling auth: peer did not complete the same-account KEX in time");
    auto outcome = std::move(std::get<0>(raced));
    if (!outcome) co_return outcome;
    // The exchange proves who answered, not that it is the device that was dialed. This has to
    // come before store_keys, or one device's session key would be filed under another's id.
    if (outcome->peer_device_id != peer)
      co_return fail(ErrorKind::VerificationFailed, "sibling auth: dialed {} but {} answered", cut16(peer),
                     cut16(outcome->peer_device_id));
    auto l = weak.lock();
    if (!l) co_return fail(PnError::cancelled());
    // Only the keys are stored here; authenticate promotes the conn once this returns a good
    // outcome.
    l->store_keys(peer, outcome->session_key, outcome->peer_device_pub, outcome->peer_tls_cert_fp, outcome->peer_name,
                  outcome->peer_device_type);
    co_return outcome;
  }

  // This device's pre-hello, then the friend's certificate hello answered.
  static asio::awaitable<std::optional<DialFailure>> dial_friend(std::weak_ptr<CertLinks> weak, std::string conn,
                                                                 std::shared_ptr<wires::ble::BleRawConn> raw,
                                                                 std::string peer, std::string friend_account) {
    using namespace asio::experimental::awaitable_operators;
    // Used wherever the service or the wire turns out to be gone. It says nothing about the peer,
    // so the row is kept.
    const DialFailure gone{PnError::cancelled(), true};
    auto l = weak.lock();
    if (!l) co_return gone;
    CertLinkContext& context = *l->parts_.context;
    if (!context.own_account_id())
      co_return DialFailure{PnError(ErrorKind::NoAccount, "friend dial: this device has no account"), true};
    // Checked before the pre-hello goes out, so a friend whose device list omits this device is
    // sent nothing on this conn.
    if (!context.friend_acl_names_this_device(friend_account)) {
      log::warn(log_targets::wire_ble, {{"account", friend_account.substr(0, 8)}},
                "not dialing a friend this device's ACL discloses nothing to");
      co_return DialFailure{
          PnError(ErrorKind::VerificationFailed, "friend dial: our own device ACL for this friend omits this device"),
          true};
    }
    auto relation = l->parts_.relations->account_relation(friend_account);
    if (!relation.contact)
      co_return DialFailure{PnError(ErrorKind::VerificationFailed, "friend dial: no contact record"), true};
    crypto::PublicKey32 friend_key{};
    std::copy(relation.contact->pubkey.begin(), relation.contact->pubkey.end(), friend_key.begin());
    std::array<std::uint8_t, 16> sid{};
    if (auto r = crypto::fill_random(sid); !r) co_return DialFailure{PnError(ErrorKind::Internal, r.error()), true};
    auto tag = context.friend_dial_tag(friend_key);
    if (!tag) co_return DialFailure{tag.error(), true};
    // The 16 random bytes become 32 hex characters. The friend's hello must carry the same id,
    // which ties the answer to this dial.
    const std::string minted = encoding::to_hex(sid);
    if (auto sent = raw->send_message(ControlMessage(control::FriendDial{minted, *tag})); !sent)
      co_return DialFailure{sent.error(), true};

    std::shared_ptr<Clock> clock = l->parts_.clock;
    l.reset();  // not across the friend's answer
    // Both limits are fixed once on the monotonic clock: a change of wall time does not move them,
    // and a peer sending skipped lines cannot extend them.
    const std::int64_t deadline = clock->monotonic_ms() + kCertAuthBudgetMs;
    const std::int64_t window_end = clock->monotonic_ms() + kFriendDialWindowMs;
    int skipped = 0;
    bool got_line = false;
    std::optional<control::SessionHello> hello;
    while (!hello) {
      const std::int64_t now = clock->monotonic_ms();
      if (now >= deadline)
        co_return DialFailure{
            PnError(ErrorKind::Transport, "friend dial: peer did not answer the pre-hello with a cert hello in time"),
            !got_line};
      const bool in_window = now < window_end;
      auto next = raw->poll_recv_line();
      auto limit = clock->sleep_until(in_window ? window_end : deadline);
      auto raced = co_await (std::move(next) || std::move(limit));
      if (raced.index() == 1) {
        l = weak.lock();
        if (!l) co_return gone;
        auto wire = l->wire_.lock();
        if (!wire) co_return gone;
        if (in_window && !wire->conn_frame_seen(conn))
          co_return DialFailure{PnError(ErrorKind::Transport,
                                        "friend dial: peer accepted the GATT link but never opened a control wire on "
                                        "it \u2014 it refused the connection at admission"),
                                !got_line};
        co_return DialFailure{
            PnError(ErrorKind::Transport, "friend dial: peer did not answer the pre-hello with a cert hello in time"),
            !got_line};
      }
      auto line = std::move(std::get<0>(raced));
      if (!line) co_return DialFailure{line.error(), !got_line};
      // From here on a failure also changes the peer's row, since the peer did speak. Until the
      // first line arrives, failures carry keep_row and leave the row alone.
      got_line = true;
      auto parsed = ControlMessage::decode_line(*line);
      // A session hello without a device certificate cannot prove an account, so it is counted as
      // a skipped line, just like one that does not decode.
      if (parsed)
        if (const auto* h = parsed->get_if<control::SessionHello>(); h && !h->device_cert.empty()) {
          hello = *h;
          break;
        }
      // The increment comes first: the fourth skipped line gives 4 > 4 and the wait goes on, the
      // fifth gives 5 > 4 and the dial fails.
      if (++skipped > kFriendDialSkippedLines)
        co_return DialFailure{PnError(ErrorKind::Protocol, "friend dial: peer answered the pre-hello with no cert hello")};
    }
    // This route does not put the hello through the replay cache, so the match with the minted id
    // is what rejects an answer belonging to another session.
    if (!ascii_iequal(hello->session_id, minted))
      co_return DialFailure{PnError(ErrorKind::VerificationFailed,
                                    fmt::format("friend dial: {} answered with session {}, not the one we minted",
                                                cut16(peer), cut16(hello->session_id)))};
    if (!(l = weak.lock())) co_return gone;
    // Passing both expectations makes answer insist on the dialed device and on the friend account
    // the dial was opened for.
    auto answered = answer(std::move(l), conn, raw, std::move(*hello), peer, friend_account);
    auto done = co_await std::move(answered);
    if (!done) co_return DialFailure{done.error()};
    co_return std::nullopt;
  }

  // The cert hello answered; both expectations are set only on this device's friend dial.
  static asio::awaitable<Status> answer(std::shared_ptr<CertLinks> self, std::string conn,
                                          std::shared_ptr<wires::ble::BleRawConn> raw, control::SessionHello hello,
                                          std::optional<std::string> expected_device,
                                          std::optional<std::string> expected_friend) {
    // A reference into self, so it is valid only until self is released just before the exchange
    // is awaited. Code added after that point must go through the newly locked self.
    const CertLinkParts& parts = self->parts_;
    auto transport = wires::ble::line_transport(raw);
    auto sid = encoding::from_hex_array<16>(hello.session_id);
    // A conn whose peer has a Quick Share record is not authenticated over the top of it. The
    // refusal needs a session id to name, so a hello with a malformed id gets only the local
    // error.
    if (auto peer = parts.book->peer_for_conn(conn); peer && parts.quick->record_for_peer(*peer)) {
      if (sid) co_await kex::send_refusal(transport, *sid);
      co_return fail(ErrorKind::VerificationFailed, "sibling auth: this conn is carrying a live Quick Share session");
    }
    // A session id is 16 bytes written as exactly 32 hex characters. Without a usable one there is
    // no id to send a refusal under, so the exchange just ends with an error.
    if (!sid || hello.session_id.size() != 32)
      co_return fail(ErrorKind::Protocol, "sibling auth: bad session id in same-account hello");
    // The same cache as the receive side's: a hello is served once whichever wire brought it.
    // A friend dial's hello carries the id this device minted itself.
    if (!expected_device && !parts.hello_replay->remember(*sid))
      co_return fail(ErrorKind::Protocol, "sibling auth: replayed same-account session-hello (C.1 replay cache)");
    // Outside a friend dial the session id has now been spent in the replay cache. A hello refused
    // from here on cannot be repeated under the same id; the sender needs a new one.
    auto me = parts.context->hello_identity();
    if (!me) {
      co_await kex::send_refusal(transport, *sid);
      co_return fail(ErrorKind::NoAccount, "this device holds no device certificate");
    }
    const crypto::PublicKey32 account_key = me->account_key;
    auto signer = identify_sender(*parts.context, hello, account_key);
    if (!signer) {
      co_await kex::send_refusal(transport, *sid);
      co_return fail(ErrorKind::VerificationFailed, "sibling auth: cert verifies under neither our account nor a pinned friend");
    }
    // An own-account signer has no friend account and so differs from the expected one too: a dial
    // opened for a friend can end only as that friend.
    if (expected_friend && signer->friend_account != expected_friend) {
      co_await kex::send_refusal(transport, *sid);
      co_return fail(ErrorKind::VerificationFailed, "friend dial: opened for friend {} but the answering cert resolves as {}",
                     cut16(*expected_friend), signer->friend_account ? cut16(*signer->friend_account) : "our own account");
    }
    // dial_friend asked this before its pre-hello, but a hello that came in through cert_hello has
    // not been checked yet, so the question is put here for both.
    if (signer->friend_account && !parts.context->friend_acl_names_this_device(*signer->friend_account)) {
      co_await kex::send_refusal(transport, *sid);
      co_return fail(ErrorKind::VerificationFailed, "sibling auth: friend link targets a device not in this friend's device ACL");
    }
    // Revocation is looked up only for devices of this account. The hello is verified a second
    // time to reach the certificate body, whose did is hashed with SHA-256 into the hex id that
    // the revoked set is keyed by.
    if (!signer->friend_account) {
      auto verified = session_kex::verify_hello(session_kex::fields_of(hello), account_key);
      if (verified && parts.relations->revoked_devices().contains(encoding::to_hex(crypto::sha256(verified->body.did)))) {
        co_await kex::send_refusal(transport, *sid);
        co_return fail(ErrorKind::VerificationFailed, "sibling auth: device revoked on this account");
      }
    }
    const kex::TrustLane lane = signer->friend_account
                                    ? kex::TrustLane(kex::FriendLane{*signer->friend_account, "", signer->account_key})
                                    : kex::TrustLane(kex::SameAccountLane{});
    const std::string_view lane_name = signer->friend_account ? "friend" : "same-account";
    // The lane follows from the key that verified the hello. The tier the hello names is only
    // compared with it and never selects it, and a mismatch is sent back with its reason.
    if (auto reject = kex::check_named_tier(hello.tier, lane)) {
      co_await kex::send_refusal_with_reject(transport, *sid, *reject);
      co_return fail(ErrorKind::VerificationFailed, "sibling auth: hello names trust lane {} but it resolves as {}",
                     hello.tier ? std::string(control::tier_name(*hello.tier)) : std::string("None"), lane_name);
    }
    auto responded = kex::respond(transport, std::move(*me), *sid, hello, lane);
    // The awaitable does not start running until it is awaited, so self can be dropped between
    // creating it and waiting on it. A slow peer then does not keep the service alive.
    const std::weak_ptr<CertLinks> weak = std::exchange(self, nullptr);  // not across the peer's answer
    auto keys = co_await std::move(responded);
    if (!keys) co_return fail(keys.error());
    if (!(self = weak.lock())) co_return fail(PnError::cancelled());
    // The device id is computed from the device key the exchange returned, as the hex of its
    // SHA-256, and not read from a field the peer filled in.
    const std::string peer = encoding::to_hex(crypto::sha256(keys->peer_device_pub));
    // Must precede store_keys and promote, so that a different device of the same friend leaves no
    // keys and no authenticated conn behind.
    if (expected_device && peer != *expected_device)
      co_return fail(ErrorKind::VerificationFailed, "sibling auth: dialed {} but {} answered", cut16(*expected_device),
                     cut16(peer));
    // Keys go in before promote marks the conn authenticated, so the link is not opened for use
    // while its keys are still absent.
    self->store_keys(peer, keys->session_key, keys->peer_device_pub, keys->peer_tls_cert_fp, keys->peer_name,
                     keys->peer_device_type);
    self->promote(conn, peer, signer->friend_account);
    log::info(log_targets::wire_ble, {{"peer", cut16(peer)}, {"friend", signer->friend_account ? "true" : "false"}},
              "answered a BLE control-link authentication (cert KEX)");
    co_return Status{};
  }

  // Takes one dialed link to its verdict. The account recorded for the peer selects the exchange:
  // own account runs sibling_kex, a contact runs dial_friend, and anything else fails without a
  // line being sent. If the service disappears during an exchange it returns with no verdict,
  // neither marking the peer nor cooling it down.
  static asio::awaitable<void> authenticate(std::weak_ptr<CertLinks> weak, std::string conn, std::string peer) {
    auto l = weak.lock();
    if (!l) co_return;
    auto wire = l->wire_.lock();
    if (!wire) co_return;
    std::optional<std::string> friend_account;
    std::optional<DialFailure> failure;
    auto raw = wire->raw_conn(conn);
    if (!raw) {
      failure = DialFailure{
          PnError(ErrorKind::Transport, fmt::format("sibling auth: no BLE control wire for conn {}", cut16(conn)))};
    } else {
      auto account = l->parts_.relations->account_of_device(peer);
      const auto relation = account ? l->parts_.relations->account_relation(*account) : AccountRelation{};
      // The service only for each step: the exchanges wait on the peer.
      if (relation.kind == AccountRelation::Kind::OwnAccount) {
        l.reset();
        auto run = sibling_kex(weak, raw, peer);
        auto outcome = co_await std::move(run);
        if (!(l = weak.lock())) co_return;
        // sibling_kex has stored the keys but not promoted the conn. The friend branch has no such
        // call because answer promotes on its own.
        if (outcome) l->promote(conn, peer, std::nullopt);
        else failure = DialFailure{outcome.error()};
      } else if (relation.kind == AccountRelation::Kind::Contact) {
        friend_account = *account;
        l.reset();
        auto run = dial_friend(weak, conn, raw, peer, *account);
        failure = co_await std::move(run);
        if (!(l = weak.lock())) co_return;
      } else {
        failure = DialFailure{PnError(ErrorKind::VerificationFailed,
                                      fmt::format("sibling auth: {} belongs to neither our account nor a pinned friend",
                                                  cut16(peer)))};
      }
    }
    const std::string is_friend = friend_account ? "true" : "false";
    if (!failure) {
      wire->mark_reconnect_peer_authenticated(peer);
      log::info(log_targets::wire_ble, {{"peer", cut16(peer)}, {"friend", is_friend}},
                "BLE control link AUTHENTICATED (cert KEX)");
      co_return;
    }
    log::warn(
        log_targets::wire_ble,
        {{"peer", cut16(peer)}, {"friend", is_friend}, {"error", failure->error.display()}, {"silent", is_friend}},
        "BLE link failed to authenticate \u2014 dropping it and cooling the dial down");
    // The cool-down is keyed by peer as well as conn, since dropping only this conn would leave
    // the same failing dial free to start again at once.
    wire->cool_down_failed_link(conn, peer, kCertAuthCoolDownMs);
    // Only the friend dial sets keep_row, mainly for a peer that never sent a line. A failed
    // same-account exchange therefore always shows up in the row.
    if (!failure->keep_row) l->parts_.rows->row_state(peer, "device could not prove it belongs to this account");
  }
};

CertLinks::CertLinks(CertLinkParts parts, std::weak_ptr<wires::ble::BleControlService> wire)
    : parts_(std::move(parts)), wire_(std::move(wire)) {}

// Shared by all routes. The three texts are told apart by index alone, 0 for the TLS fingerprint,
// 1 for the name and 2 for the type, so swapping two of them would still compile and silently
// mislabel the peer.
void CertLinks::store_keys(const std::string& peer, const crypto::SecretKey32& key,
                           const crypto::PublicKey32& peer_pub, const std::string& peer_tls_fp,
                           const std::string& peer_name, const std::string& peer_type) {
  control::CertLinkKeys keys;
  keys.texts[0] = peer_tls_fp;
  keys.texts[1] = peer_name;
  keys.texts[2] = peer_type;
  keys.seal_key = key;
  keys.peer_ordering = peer_pub;
  parts_.control->cert_link_keys_for(peer, std::move(keys));
}

// Turns a proven peer into a usable link; call it only after store_keys. An absent friend account
// means the peer belongs to this device's own account. The proof and the conn's owner are recorded
// even if the wire is gone, while the rest needs the wire: the conn is marked authenticated before
// the row goes up and the listener is armed.
void CertLinks::promote(const std::string& conn, const std::string& peer,
                        const std::optional<std::string>& friend_account) {
  if (friend_account) parts_.context->prove_device_account(peer, *friend_account);
  else if (auto own = parts_.context->own_account_id()) parts_.context->prove_device_account(peer, *own);
  parts_.book->remember_conn_peer(conn, peer);
  auto wire = wire_.lock();
  if (!wire) return;
  wire->mark_authenticated(conn, friend_account, false);
  parts_.rows->wire_up(peer, !friend_account);
  wire->arm_listener(conn, peer, false);
}

// Decides whether a freshly dialed link needs a certificate exchange and returns quietly if not.
// The checks run in the caller and only the exchange is spawned, so this does not wait for the
// peer.
void CertLinks::dialed_link_up(const std::string& conn, const std::string& peer) {
  auto wire = wire_.lock();
  if (!wire || wire->is_authenticated(conn)) return;
  // answer refuses a conn whose peer has a Quick Share record, so no exchange is begun with such a
  // peer from this side either.
  if (parts_.quick->record_for_peer(peer)) return;
  // The peer's own link to this device already carries it.
  if (wire->peer_has_inbound_link(peer)) return;
  // Only own-account and friend devices have a key their certificate could verify under, so an
  // exchange with any other class could only fail. BLE trust is a further condition on top of the
  // class.
  const auto cls = parts_.relations->classify(peer);
  if (cls != peers::PeerClass::SameAccount && cls != peers::PeerClass::Friend) return;
  if (!parts_.relations->ble_trust(peer)) return;
  // The task gets a weak reference, so a pending authentication does not prolong the life of the
  // service.
  parts_.context->spawn(Run::authenticate(weak_from_this(), conn, peer));
}

// Relies on this object being owned by a shared_ptr. Otherwise weak_from_this is empty and the
// gate would turn down every pre-hello.
std::shared_ptr<wires::ble::FriendDialGate> CertLinks::friend_dial_gate() {
  return std::make_shared<Gate>(weak_from_this());
}

asio::awaitable<Status> CertLinks::cert_hello(std::string conn, std::shared_ptr<wires::ble::BleRawConn> raw,
                                              std::string line) {
  auto parsed = ControlMessage::decode_line(line);
  const auto* hello = parsed ? parsed->get_if<control::SessionHello>() : nullptr;
  if (!hello) co_return fail(ErrorKind::Protocol, "expected session-hello over BLE");
  // With no expected device or friend, answer records the session id in the replay cache and
  // accepts any signer that passes its checks, whether from this account or a friend's.
  auto answered = Run::answer(shared_from_this(), std::move(conn), std::move(raw), *hello, std::nullopt, std::nullopt);
  co_return co_await std::move(answered);
}

// The counterpart of dial_friend on the device that received the pre-hello. The roles turn round
// here: the dialed side initiates the exchange, under the session id the dialer minted and against
// the friend's pinned account key.
asio::awaitable<Status> CertLinks::friend_dial(std::string conn, std::shared_ptr<wires::ble::BleRawConn> raw,
                                               wires::ble::FriendDialGo go) {
  using namespace asio::experimental::awaitable_operators;
  auto me = parts_.context->kex_identity();
  if (!me) co_return fail(me.error());
  auto relation = parts_.relations->account_relation(go.friend_device.account_id);
  // No contact record means there is nothing to authenticate. The call ends with an ok status, and
  // the conn is neither keyed nor promoted.
  if (!relation.contact) co_return Status{};
  crypto::PublicKey32 friend_key{};
  std::copy(relation.contact->pubkey.begin(), relation.contact->pubkey.end(), friend_key.begin());
  auto transport = wires::ble::line_transport(raw);
  std::shared_ptr<Clock> clock = parts_.clock;
  auto run = outbound::initiate(transport, *me, go.session_id, session_kex::AccountKey{friend_key}, *clock);
  auto limit = clock->sleep_for(std::chrono::milliseconds(kCertAuthBudgetMs));
  // Taken before the wait because this may be destroyed during it. After the co_await only self
  // may be used, never a member through this.
  const std::weak_ptr<CertLinks> weak = weak_from_this();  // not across the dialer's answer
  auto raced = co_await (std::move(run) || std::move(limit));
  if (raced.index() == 1) co_return fail(ErrorKind::Transport, "friend dial: dialer did not complete the cert KEX in time");
  auto self = weak.lock();
  if (!self) co_return fail(PnError::cancelled());
  auto outcome = std::move(std::get<0>(raced));
  if (!outcome) co_return fail(outcome.error());
  // The account key ties the exchange to the friend, and this comparison ties it to the one device
  // go names. Another device of the same friend would pass the first and is stopped here, before
  // its keys are stored.
  if (outcome->peer_device_id != go.friend_device.device_id)
    co_return fail(ErrorKind::VerificationFailed, "sibling auth: dialed {} but {} answered",
                   cut16(go.friend_device.device_id), cut16(outcome->peer_device_id));
  self->store_keys(outcome->peer_device_id, outcome->session_key, outcome->peer_device_pub, outcome->peer_tls_cert_fp,
                   outcome->peer_name, outcome->peer_device_type);
  self->promote(conn, outcome->peer_device_id, go.friend_device.account_id);
  log::info(log_targets::wire_ble, {{"peer", cut16(outcome->peer_device_id)}, {"conn", cut16(conn)}},
            "answered a friend pre-hello and authenticated the BLE control link (cert KEX)");
  co_return Status{};
}

}  // namespace pn::ble_service
