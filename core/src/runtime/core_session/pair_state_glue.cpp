/*
 * Lets the pair-state engine act on a session without owning it: make_context wraps a weak session
 * pointer and a clock, and the session-bound calls lock that pointer and fall back to an empty,
 * false or null answer when it has expired. A sealed notice is built up over several calls that
 * share the peer's notice key: notice_salt_advert makes our advert, seal_notice_wire checks the
 * peer's answer and wraps the wire, and drop_notice_key ends it. The free functions at the end go
 * the other way, from the session into its engine.
 */
#include "runtime/core_session/pair_state_glue.hpp"

#include <algorithm>

#include "domain/crypto/encoding.hpp"
#include "runtime/core_session/core_session.hpp"
#include "runtime/core_session/nearby_routing.hpp"
#include "services/discovery/unified/hub.hpp"
#include "services/control/service.hpp"
#include "services/pairing/engine/pairing_engine.hpp"
#include "services/pairing/live/receiver.hpp"
#include "transports/lan/control_net.hpp"
#include "wires/ble/line_transport.hpp"
#include "wires/ble/service.hpp"

namespace pn::pair_state_glue {

namespace {

// Each call takes the session for itself alone; once it is gone the engine
// changes no records and sees no links and no place to run a send.
class SessionPairStateContext final : public pair_state::PairStateContext {
 public:
  SessionPairStateContext(std::weak_ptr<CoreSession> s, std::shared_ptr<Clock> clock)
      : s_(std::move(s)), clock_(std::move(clock)) {}

  // Empty both when the session is gone and when there is no local identity yet.
  std::string own_device_id() override {
    auto s = s_.lock();
    if (!s) return {};
    auto me = s->pairing_identity()->local_identity();
    return me ? pairing::device_id_of(me->device_pub) : std::string();
  }
  // The 0 given for a gone session cannot lead to a removal, because remove_pairing then returns
  // false before it reaches a record.
  std::uint64_t record_epoch() override {
    auto s = s_.lock();
    return s ? s->pairing->record_epoch() : 0;
  }
  std::optional<bool> remove_pairing(const std::string& peer, std::uint64_t start_epoch) override {
    auto s = s_.lock();
    if (!s) return false;
    return s->pairing->remove_pairing(peer, start_epoch);
  }
  void report_state(const std::string& peer, PairingState state) override {
    if (auto s = s_.lock()) s->pairing->emit_state_changed(peer, state);
  }
  std::optional<std::string> peer_for_conn(const std::string& conn_id) override {
    auto s = s_.lock();
    return s ? s->pairing->peer_for_conn(conn_id) : std::nullopt;
  }

  // Not a pure query: the event is applied to the peer's transfer state first, and busy is judged
  // from the state that results. Calling it twice applies the event twice.
  bool transfer_busy(const std::string& peer, const sm::PeerTransferEvent& event) override {
    auto s = s_.lock();
    return s && sm::is_busy(s->peer_transfers->apply_event(peer, event));
  }
  bool pairing_proven(const std::string& conn_id) override {
    auto s = s_.lock();
    return s && s->ble_control && s->ble_control->pairing_proven(conn_id);
  }
  // Only a link on which the peer proved the pairing key carries a notice.
  ControlTransportHandle ble_line(const std::string& peer) override {
    auto s = s_.lock();
    if (!s || !s->ble_control) return nullptr;
    auto handle = s->pairing->ble_handle_for_peer(peer);
    if (!handle || !s->ble_control->pairing_proven(*handle)) return nullptr;
    // The connection is looked up separately from the proof, so it can be null even for a proven
    // handle and is checked before wrapping.
    auto raw = s->ble_control->raw_conn(*handle);
    return raw ? wires::ble::line_transport(std::move(raw)) : nullptr;
  }
  void forget_unpaired(const std::string& peer) override {
    auto s = s_.lock();
    if (!s) return;
    s->control->forget_peer(peer);
    if (s->ble_control) s->ble_control->forget_reconnect_peer(peer);
    s->unified_hub->unpair_row(peer);
  }

  // Needs no session, only the clock, but reads it through this object, which must therefore
  // outlive the awaited dial.
  asio::awaitable<Result<ControlTransportHandle>> dial_control(asio::ip::tcp::endpoint addr) override {
    const transports::lan::ControlDialer dialer(clock_);
    auto dial = dialer.dial_control(addr);
    auto dialled = co_await std::move(dial);
    if (!dialled) co_return fail(dialled.error());
    co_return ControlTransportHandle(std::move(*dialled));
  }

  void keep_notice_key(const std::string& peer, std::int64_t until_unix_ms) override {
    if (auto s = s_.lock()) (void)s->pairing->keep_notice_key(peer, until_unix_ms);
  }
  void drop_notice_key(const std::string& peer) override {
    auto s = s_.lock();
    if (!s) return;
    // The key goes first, whatever the record says. A peer that has been paired again has a
    // record, so its seal state is left alone.
    s->pairing->drop_notice_key(peer);
    // The seal state the delivery built for the unpaired peer goes with it.
    if (!s->pairing->record_for_peer(peer)) s->control->forget_peer(peer);
  }
  std::optional<ControlMessage> notice_salt_advert(const std::string& peer) override {
    auto s = s_.lock();
    if (!s) return std::nullopt;
    const auto [salt, device_pub] = s->keystore().device_key_public(s->boot_seal_salt());
    auto key = s->pairing->notice_key(peer);
    if (!key || !device_pub) return std::nullopt;
    // The clamp matters because the time becomes unsigned: a clock at -5 ms gives 0 here, where a
    // bare cast would give 18446744073709551611.
    auto advert = control_seal::make_salt_advert(
        salt, *device_pub, key->pairing_key,
        static_cast<std::uint64_t>(std::max<std::int64_t>(0, s->clock().unix_now_ms())));
    // Has to follow make_salt_advert, which reads the key; wiped earlier, the advert would be made
    // from zeros.
    crypto::secure_zero(key->pairing_key.data(), key->pairing_key.size());
    return ControlMessage(std::move(advert));
  }
  ControlTransportHandle seal_notice_wire(const std::string& peer, ControlTransportHandle wire,
                                          const ControlMessage& answer) override {
    auto s = s_.lock();
    const auto* advert = answer.get_if<control::SealSaltAdv>();
    // An answer of another kind, or an advert lacking its mac or fresh value, is refused before
    // any key is fetched.
    if (!s || !advert || !advert->mac || !advert->fresh) return nullptr;
    auto salt = encoding::from_hex_array<16>(advert->salt);
    auto mac = encoding::from_hex(*advert->mac);
    auto key = s->pairing->notice_key(peer);
    auto own = s->keystore().nearby_identity();
    // The salt is 16 bytes, so its hex text must be exactly 32 characters as well as decode.
    if (!salt || advert->salt.size() != 32 || !mac || !key || !own) return nullptr;
    ControlTransportHandle sealed;
    // The MAC is verified before the salt is accepted, so an unproven answer leaves no salt
    // recorded for the peer. Accepting comes before sealing because sealed_transport_for_peer is
    // not handed the salt itself.
    if (control_seal::verify_salt_advert_mac(key->pairing_key, key->peer_device_pub, *salt, *advert->fresh, *mac)) {
      s->control->accept_salt_advert(peer, crypto::Bytes(salt->begin(), salt->end()), crypto::Bytes(mac->begin(), mac->end()),
                                     *advert->fresh);
      sealed = s->control->sealed_transport_for_peer(peer, std::move(wire), key->pairing_key, key->peer_device_pub,
                                                     own->device_pub);
    }
    // Reached whether or not the MAC matched, and after the last use of the key. On a mismatch
    // sealed is still null, which tells the caller there is no wire to send on.
    crypto::secure_zero(key->pairing_key.data(), key->pairing_key.size());
    return sealed;
  }

  // With the session gone, the task is destroyed without having run.
  void spawn(asio::awaitable<void> task) override {
    if (auto s = s_.lock()) s->spawn_tracked(std::move(task));
  }

 private:
  // Weak, so that a context held by the engine does not keep the session alive.
  const std::weak_ptr<CoreSession> s_;
  const std::shared_ptr<Clock> clock_;
};

}  // namespace

std::shared_ptr<pair_state::PairStateContext> make_context(std::weak_ptr<CoreSession> session,
                                                           std::shared_ptr<Clock> clock) {
  return std::make_shared<SessionPairStateContext>(std::move(session), std::move(clock));
}

asio::awaitable<void> handle_pair_state_line(CoreSession& session, PairStateLine line) {
  return session.pair_state_engine().handle_line(std::move(line));
}

}  // namespace pn::pair_state_glue

namespace pn::pair_state::heartbeat {

asio::awaitable<void> run(CoreSession& session, std::string peer_id, ControlTransportHandle transport) {
  return session.pair_state_engine().run_heartbeat(std::move(peer_id), std::move(transport));
}

}  // namespace pn::pair_state::heartbeat
