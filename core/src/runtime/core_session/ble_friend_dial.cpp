/*
 * Answers a friend's device that dials this one over BLE. The gate gives the wire the session's
 * checks on a pre-hello: whether its id is new, which friend its tag matches, and whether that
 * friend lets this device in. For a dial that passed, answer_friend_dial() opens the certificate
 * exchange itself, checks that the device that answers is the one matched, stores the link's keys
 * and promotes the conn. friend_dial_tag() builds this device's own tag for a friend. Session
 * pointers are weak wherever a wait or a longer-lived object is involved.
 */
#include "runtime/core_session/ble_friend_dial.hpp"

#include <algorithm>
#include <chrono>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "domain/crypto/encoding.hpp"
#include "domain/crypto/primitives.hpp"
#include "domain/crypto/sibling_beacon.hpp"
#include "obs/log/log.hpp"
#include "runtime/core_session/ble_cert_link.hpp"
#include "runtime/core_session/ble_sibling_auth.hpp"
#include "runtime/core_session/core_session.hpp"
#include "runtime/core_session/nearby_routing.hpp"
#include "session/receive_drivers/receive_drivers.hpp"
#include "services/sessions/receiver/replay_cache.hpp"
#include "wires/ble/line_transport.hpp"
#include "wires/ble/router.hpp"

namespace pn::core_session {

namespace {

namespace asio = boost::asio;
constexpr std::string_view kLog = "pn::wire::ble";
// Shortens ids for logs and error texts; an id under 16 characters comes back whole.
std::string cut16(std::string_view s) { return std::string(s.substr(0, 16)); }

// Holds the session weakly, so the gate does not keep it alive. Once the session is gone each
// check answers with a refusal: false, or no match.
class SessionFriendDialGate final : public wires::ble::FriendDialGate {
 public:
  explicit SessionFriendDialGate(std::weak_ptr<CoreSession> s) : s_(std::move(s)) {}
  bool remember_session(const std::array<std::uint8_t, 16>& id) override {
    auto s = s_.lock();
    // One cache with the session hellos: an id is served once whichever line brought it.
    return s && s->receive_drivers().hello_replay()->remember(id);
  }
  // Looks up one tag as a list of one, under the friend-dial label. The label must equal the one
  // friend_dial_tag() builds with, or tags from the two sides would not meet.
  std::optional<wires::ble::FriendDialMatch> match_tag(const std::string& tag) override {
    auto s = s_.lock();
    if (!s) return std::nullopt;
    auto m = friend_lan::match_friend_sighting(*s, {tag}, kFriendDialLabel);
    if (!m) return std::nullopt;
    return wires::ble::FriendDialMatch{m->first, m->second};
  }
  bool lets_this_device_in(const std::string& friend_account) override {
    auto s = s_.lock();
    return s && friend_acl_names_this_device(*s, friend_account);
  }
  bool is_contact(const std::string& account) override {
    auto s = s_.lock();
    return s && s->account_relation(account).kind == AccountRelation::Kind::Contact;
  }

 private:
  std::weak_ptr<CoreSession> s_;
};

}  // namespace

std::shared_ptr<wires::ble::FriendDialGate> make_friend_dial_gate(std::weak_ptr<CoreSession> s) {
  return std::make_shared<SessionFriendDialGate>(std::move(s));
}

// Derives a key from this account's seed and the friend's account key, then builds the tag over
// the label, this account's public key, this device's id and the current epoch. The tag therefore
// changes with the epoch and must be built afresh for a dial, not stored.
Result<std::string> friend_dial_tag(CoreSession& s, const crypto::PublicKey32& friend_account_key) {
  auto id = s.identity();
  auto own = s.keystore().device_id_hex();
  // Both the account identity and the device id go into the tag, so lacking either one ends in
  // NoAccount.
  if (!id || !own) return fail(ErrorKind::NoAccount, "friend dial: this device holds no account identity");
  auto pair = friend_tag::derive_key(id->account.seed.span(), friend_account_key);
  if (!pair) return fail(pair.error());
  const std::uint64_t epoch = beacon::epoch_of_unix_ms(s.clock().unix_now_ms());
  return encoding::to_hex(friend_tag::build_input(kFriendDialLabel, pair->span(), id->account.public_key, *own, epoch));
}

asio::awaitable<Status> answer_friend_dial(std::shared_ptr<CoreSession> s, std::string conn,
                                           std::shared_ptr<wires::ble::BleRawConn> raw, wires::ble::FriendDialGo go) {
  using namespace asio::experimental::awaitable_operators;
  auto me = outbound::cert_kex_identity(s->identity_manager());
  if (!me) co_return fail(me.error());
  auto relation = s->account_relation(go.friend_device.account_id);
  // The friend may have been removed since the pre-hello was matched; the answer then ends
  // quietly, with success and nothing sent.
  if (!relation.contact) co_return Status{};
  crypto::PublicKey32 friend_key{};
  // The exchange is bound to the account key from this device's contact record, not to a key the
  // dialer offers.
  std::copy(relation.contact->pubkey.begin(), relation.contact->pubkey.end(), friend_key.begin());
  auto transport = wires::ble::line_transport(raw);
  std::shared_ptr<Clock> clock = s->clock_handle();
  auto run = outbound::initiate(transport, *me, go.session_id, session_kex::AccountKey{friend_key}, *clock);
  auto limit = clock->sleep_for(std::chrono::milliseconds(kCertAuthBudgetMs));
  // All that the exchange needs has been taken out of the session by now; s is null from here
  // until it is locked again below.
  const std::weak_ptr<CoreSession> weak = std::exchange(s, nullptr);  // not across the dialer's answer
  // The first to finish wins and the other is cancelled: index 0 is the exchange, index 1 the time
  // limit.
  auto raced = co_await (std::move(run) || std::move(limit));
  if (raced.index() == 1) co_return fail(ErrorKind::Transport, "friend dial: dialer did not complete the cert KEX in time");
  if (!(s = weak.lock())) co_return fail(PnError::cancelled());
  auto outcome = std::move(std::get<0>(raced));
  if (!outcome) co_return fail(outcome.error());
  // A valid certificate is not enough: if the tag matched device A and device B of the same friend
  // answers, the link is refused.
  if (outcome->peer_device_id != go.friend_device.device_id)
    co_return fail(ErrorKind::VerificationFailed, "sibling auth: dialed {} but {} answered",
                   cut16(go.friend_device.device_id), cut16(outcome->peer_device_id));
  // The keys are stored before the promotion, so they are in place when the conn becomes the
  // peer's control wire.
  store_cert_link_keys(*s, outcome->peer_device_id, outcome->session_key, outcome->peer_device_pub,
                       outcome->peer_tls_cert_fp, outcome->peer_name, outcome->peer_device_type);
  promote_authenticated_link(*s, conn, outcome->peer_device_id, go.friend_device.account_id);
  log::info(kLog, {{"peer", cut16(outcome->peer_device_id)}, {"conn", cut16(conn)}},
            "answered a friend pre-hello and authenticated the BLE control link (cert KEX)");
  co_return Status{};
}

}  // namespace pn::core_session
