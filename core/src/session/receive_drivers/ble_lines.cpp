/*
 * Serves the lines that arrive over Bluetooth LE for the receive side: a plain or sealed
 * session-hello, other sealed control lines, and connection candidates. The public methods hand
 * their arguments to the coroutines of Run with a shared pointer to this object, so it outlives
 * every wait. A sealed line is opened first, checked against what its key may carry, and then
 * passed to the engine that owns its kind; a sealed hello goes on into the plain hello's path with
 * the sealed channel as its way back. The parts are mostly held weakly and locked when needed, so
 * a waiting coroutine does not keep the program up. An empty Status covers both a served line and
 * one dropped on purpose, while a refused hello returns an error.
 */
#include "session/receive_drivers/ble_lines.hpp"

#include "control_seal/transport.hpp"
#include "domain/crypto/encoding.hpp"
#include "domain/crypto/kex.hpp"
#include "domain/sm/peer_transfer.hpp"
#include "obs/log/log.hpp"
#include "obs/log/targets.hpp"
#include "ports/session_owner.hpp"
#include "services/nearby/recv/certless_hello.hpp"
#include "services/pairing/pairing_service.hpp"
#include "services/quick_share/quick_share.hpp"
#include "services/sessions/receiver/admission.hpp"
#include "services/sessions/receiver/consent.hpp"
#include "services/sessions/receiver/replay_cache.hpp"
#include "services/sessions/session_types/session_ops.hpp"
#include "session/nearby_send/sibling_anchors.hpp"
#include "session/receive_drivers/receive_drivers.hpp"
#include "transfer/offered_files.hpp"
#include "wires/ble/line_transport.hpp"
#include "wires/ble/post_pairing.hpp"
#include "wires/ble/router.hpp"
#include "wires/ble/service.hpp"

namespace pn::receive_drivers {

namespace asio = boost::asio;

namespace {

// The error text for a hello whose ephemeral key matches no completed pairing record.
constexpr std::string_view kCertless = "certless session-hello from an unpaired peer (no completed pairing record)";

// A transport that only writes plain lines on the conn.
ControlTransportHandle plain_reply(std::shared_ptr<wires::ble::BleRawConn> raw) {
  return wires::ble::line_transport(std::move(raw));
}

// The inner side of a sealed channel for one carrier: the carrier is read
// once, answers are written on the conn.
class OneCarrier final : public ControlTransport {
 public:
  // Takes a carrier that has already been read off the link, so that the sealed transport wrapped
  // around this object can open it as if it had just arrived.
  OneCarrier(ControlMessage carrier, std::shared_ptr<wires::ble::BleRawConn> raw)
      : carrier_(std::move(carrier)), raw_(std::move(raw)) {}
  // Answers skip the one-shot state: sending works before and after the carrier has been taken.
  asio::awaitable<Status> send(const ControlMessage& message) override { co_return raw_->send_message(message); }
  asio::awaitable<Result<ControlMessage>> recv() override {
    // A second read fails as a closed link instead of waiting, since later lines of the conn do
    // not come through this object.
    if (taken_) co_return fail(ErrorKind::Transport, "ble raw closed");
    taken_ = true;
    co_return carrier_;
  }
  bool is_ble() const override { return true; }

 private:
  ControlMessage carrier_;
  std::shared_ptr<wires::ble::BleRawConn> raw_;
  // Set by the first recv; from then on the carrier is not handed out again, which would feed the
  // same frame to the seal twice.
  bool taken_ = false;
};

}  // namespace

// Each holds the handler for its call, and after every wait on the user or
// the radio looks whether the receive side (and with it the program) is
// still there.
struct BleLines::Run {
  // `reply`: where the answer goes (the sealed channel of a sealed hello);
  // without it the answer is a plain line on the conn.
  static asio::awaitable<Status> hello(std::shared_ptr<BleLines> self, std::string conn,
                                       std::shared_ptr<wires::ble::BleRawConn> raw, std::string line,
                                       ControlTransportHandle reply) {
    // A reference into self, which this coroutine's frame holds, so it stays valid over the waits
    // below.
    const BleLineParts& parts = self->parts_;
    auto receive = parts.receive.lock();
    if (!receive) co_return Status{};
    // The line is parsed here even when it came sealed, so both ways in pass the same checks.
    // Anything but a session-hello is a protocol error.
    auto parsed = ControlMessage::decode_line(line);
    const auto* hello = parsed ? parsed->get_if<control::SessionHello>() : nullptr;
    if (!hello) co_return fail(ErrorKind::Protocol, "expected session-hello over BLE");
    // The id must decode to exactly 16 bytes, which is 32 hex digits. From here on names and
    // tables use sid_hex, encoded again from those bytes, not the text the peer sent.
    auto sid = encoding::from_hex_array<16>(hello->session_id);
    if (!sid) co_return fail(ErrorKind::Protocol, "bad session id");
    const std::string sid_hex = encoding::to_hex(*sid);
    // A hello with a device certificate is turned away before its id reaches the replay cache.
    if (!hello->device_cert.empty())
      co_return fail(ErrorKind::Protocol, "same-account session-hello over BLE is deferred (Plan 3b)");
    // One cache with the receive side's, so a hello is served once whichever wire carried it.
    if (!receive->hello_replay()->remember(*sid))
      co_return fail(ErrorKind::Protocol, "session-hello replay: session_id already seen (C.1 replay cache)");

    // The three fields are decoded to fixed sizes before any of them is used: a 32-byte key, a
    // 32-byte fingerprint and a 64-byte signature. The session id is already remembered by now, so
    // a hello refused from here on has to come back under a new id.
    auto eph = crypto::b64url_decode_32(hello->eph_pub);
    if (!eph) co_return fail(ErrorKind::Protocol, "bad eph_pub in nearby hello");
    auto fp = encoding::from_hex_array<32>(hello->tls_cert_fp);
    if (!fp) co_return fail(ErrorKind::Protocol, "bad tlsCertFp in nearby hello");
    auto sig = crypto::b64url_decode_64(hello->eph_sig);
    if (!sig) co_return fail(ErrorKind::Protocol, "bad eph_sig in nearby hello");

    // The hello does not name its pairing; the ephemeral key does. The first completed record
    // holding the same peer key is taken, and everything known of the peer below comes from that
    // record, not from the hello.
    std::optional<PairingRecord> record;
    for (auto& r : parts.pairing->completed_records())
      if (crypto::ct_equal(crypto::ByteView(r.peer_eph_pub), crypto::ByteView(*eph))) {
        record = std::move(r);
        break;
      }
    // The peer is told that it is unknown here, as a plain line on the conn even when the hello
    // came sealed. Whether that line went out does not change the result.
    if (!record) {
      (void)raw->send_message(ControlMessage(control::UnknownPeer{sid_hex}));
      co_return fail(ErrorKind::Protocol, std::string(kCertless));
    }
    // The signature covers the session id, the ephemeral key and the TLS fingerprint together,
    // under the device key kept from pairing. A hello that pairs an old signature with another
    // session id or fingerprint fails here.
    if (!crypto::ed25519_verify(record->peer_device_pub, session_kex::bind_transcript(*sid, *eph, *fp), *sig))
      co_return fail(ErrorKind::VerificationFailed, "session-hello eph_sig verification failed");
    if (!crypto::ct_equal(crypto::ByteView(*eph), crypto::ByteView(record->peer_eph_pub)))
      co_return fail(ErrorKind::VerificationFailed,
                     "M1 cross-check: session-hello eph_pub does not match the pairing-authenticated s_eph_pub");
    // The signed fingerprint must also be the one pinned at pairing, so a peer that now uses
    // another TLS certificate is refused.
    if (!crypto::ct_equal(crypto::ByteView(*fp), crypto::ByteView(record->peer_tls_cert_fp)))
      co_return fail(ErrorKind::CertInvalid, "hello tls_cert_fp != pairing-pinned fp (B-N.8)");
    // The session id goes into the derivation beside the pairing key and transcript hash, so
    // sessions of one pairing do not share a transfer key.
    const crypto::SecretKey32 key =
        sessions::admission::derive_nearby_transfer_key(record->pairing_key, *sid, record->transcript_hash);

    // The device id names the peer, as every table does.
    const std::string peer_id = encoding::to_hex(crypto::sha256(record->peer_device_pub));
    // A peer with an active transfer passes the contacts-only check below even if it is no
    // contact, so a change of visibility does not cut it off midway.
    const bool running = parts.transfers->phase_of(peer_id) == sm::PeerPhase::Active;
    auto wire = parts.wire.lock();
    if (!running && !parts.relations->classify(peer_id) && wire &&
        wire->visibility() == wires::ble::Visibility::ContactsOnly)
      co_return fail(ErrorKind::VerificationFailed, "contacts-only: session-hello from a non-contact rejected (BW-5)");

    // Stays empty when the hello lists no files; such a hello still goes on to the user.
    std::vector<NearbyFileDesc> files;
    if (hello->files) {
      if (hello->files->size() > transfer::kMaxOfferedFiles)
        co_return fail(ErrorKind::Protocol, "too many offered files");
      // The limits are checked over the whole list before the first entry is parsed, so one
      // oversized entry refuses the hello without any parsing work.
      for (const auto& f : *hello->files) {
        if (f.file_name.size() > transfer::kMaxFileNameBytes) co_return fail(ErrorKind::Protocol, "file name too long");
        if (f.block_hashes.size() > transfer::kMaxBlockHashes)
          co_return fail(ErrorKind::Protocol, "too many block hashes");
      }
      for (const auto& w : *hello->files) {
        auto f = sessions::session_types::parse_wire(w);
        if (!f) co_return fail(f.error());
        files.push_back(std::move(*f));
      }
    }

    // Without a running receiver and a listener to show the card there is nobody to ask, so the
    // hello fails here instead of waiting. The local context stays in the frame and keeps rx
    // usable after receive is let go.
    auto context = receive->running_context();
    if (!context || !context->incoming_listener || !context->receiver)
      co_return fail(ErrorKind::Protocol, "no incoming Nearby consent listener registered (BLE session-hello)");
    auto& rx = *context->receiver;
    // Starts as declined; only an answer from the consent wait can turn it to accepted.
    bool declined = true;
    {
      // The table row lives for this block alone: it covers the wait for the user and is gone
      // before the session is acknowledged or served. Without a table no row is armed.
      std::optional<sm::PeerTransferSession> row;
      if (rx.table)
        row = sm::arm(rx.table, peer_id, sm::TransferRole::Receiver, sid_hex,
                      sm::PeerTransferTable::State::AwaitingConsent);
      sessions::ConsentRequest req;
      req.session = IncomingNearbySession{sid_hex, peer_id, record->peer_name, record->peer_device_type,
                                          encoding::to_hex(record->peer_tls_cert_fp), std::nullopt, std::nullopt};
      req.file_ids = sessions::session_types::offered_file_ids(files);
      req.files = files;
      req.table = rx.table;
      // This field takes the device id; the name from the pairing record travels in req.session.
      req.peer_name = peer_id;
      // True when the peer holds a quick share record at the moment of asking.
      req.quick_share = parts.quick->record_for_peer(peer_id).has_value();
      req.registry = rx.consents;
      req.listener = context->incoming_listener;
      req.session_listener = rx.session_listener;
      req.key = {peer_id, *sid};
      req.session_key = key;
      req.clock = rx.clock;
      auto wait = sessions::await_consent(std::move(req));
      receive.reset();  // the user decides meanwhile
      wire.reset();
      auto answer = co_await std::move(wait);
      // A failed wait is not a refusal by the user: it ends the call here, and the negative ack
      // further down is not sent.
      if (!answer) co_return fail(answer.error());
      if (!(receive = parts.receive.lock())) co_return fail(PnError::cancelled());
      declined = *answer;
    }
    wire = parts.wire.lock();
    // The link may have dropped while the card was open. Only an accepted session is worth
    // dialling again for; a refusal goes out on whatever conn there is.
    if (!declined && wire && !wire->raw_conn(conn)) {
      log::warn(log_targets::wire_ble, {{"peer", peer_id.substr(0, 16)}},
                "the accepted card's BLE link is gone \u2014 re-dialing before the session starts");
      auto redial = wire->redial_and_wait(peer_id);
      receive.reset();
      wire.reset();
      auto again = co_await std::move(redial);
      if (!(receive = parts.receive.lock())) co_return fail(PnError::cancelled());
      wire = parts.wire.lock();
      // A failed redial does not end the session: it goes on with the conn it had. A fresh conn
      // replaces raw only for a plain hello, because a sealed reply writes through the conn it was
      // built on and would not notice the change.
      if (!again)
        log::warn(log_targets::wire_ble, {{"peer", peer_id.substr(0, 16)}, {"err", again.error().display()}},
                  "could not re-establish the link the accepted card arrived on");
      else if (auto fresh = wire ? wire->raw_conn(*again) : nullptr; fresh && !reply)
        raw = fresh;
    }

    auto identity = parts.identity.lock();
    if (!identity) co_return fail(PnError::cancelled());
    auto nearby = identity->keystore()->nearby_identity();
    if (!nearby) co_return fail(nearby.error());
    // A context made for this one session, with the fingerprint and signing key read from the
    // keystore now, after the user's answer, not before the wait.
    sessions::AcceptContext own;
    own.tls_fingerprint = encoding::to_hex(crypto::sha256(nearby->tls_cert_der));
    own.device_signing_key = nearby->device_seed;
    receive.reset();  // what follows runs on the receiver's parts, to the session's end
    wire.reset();
    // A sealed hello is answered through its seal, a plain one in plain lines. This comes after
    // the redial so that the plain transport is built on the conn now in use.
    ControlTransportHandle answer = reply ? reply : plain_reply(raw);
    if (declined) {
      // The refusal is sent as a signed-context ack with false. Its outcome is ignored: a declined
      // hello counts as handled even if the peer could not be told.
      auto sent = nearby::recv_session::send_nearby_ack(own, answer, *sid, false);
      (void)co_await std::move(sent);
      own.device_signing_key = crypto::SecretKey32{};
      co_return Status{};
    }
    // The accepted session is served on this conn to its end.
    nearby::recv_session::AcceptedNearbySession accepted{*sid, key, peer_id, *eph, *fp, record->peer_name};
    auto served = nearby::recv_session::serve_accepted(rx, own, answer, std::move(accepted));
    auto result = co_await std::move(served);
    // The signing key is overwritten as soon as the session has ended, as on the declined path, so
    // it does not stay in the coroutine's frame.
    own.device_signing_key = crypto::SecretKey32{};
    co_return result;
  }

  // Opens one sealed frame and acts on the line inside. The key that opens the frame decides its
  // lane, the lane limits which kinds are let through, and only then is the kind dispatched. Drops
  // log and return an empty Status.
  static asio::awaitable<Status> sealed(std::shared_ptr<BleLines> self, std::string conn, std::string peer,
                                        std::shared_ptr<wires::ble::BleRawConn> raw, std::string frame,
                                        bool authenticated) {
    using Kind = control::SealLane::Kind;
    const BleLineParts& parts = self->parts_;
    if (parts.receive.expired()) co_return Status{};
    auto bytes = encoding::base64url_decode(frame);
    if (!bytes) {
      log::info(log_targets::wire_ble, {{"conn", conn.substr(0, 16)}},
                "dropping a sealed carrier: the frame is not valid base64");
      co_return Status{};
    }
    // The frame itself picks the key: the lane returned is the one whose key opens it. The actual
    // reading follows below through the peer's sealed transport, which the answers also use.
    auto lane = parts.control->lane_opening_frame(peer, crypto::ByteView(*bytes));
    if (!lane) {
      log::warn(log_targets::wire_ble, {{"conn", conn.substr(0, 16)}, {"peer", peer.substr(0, 16)}},
                "dropping a sealed control line: no key this device holds for the peer opens it "
                "(unauthenticated/unbridged, or sealed under a key we do not have)");
      co_return Status{};
    }
    auto identity = parts.identity.lock();
    if (!identity) co_return Status{};
    auto nearby = identity->keystore()->nearby_identity();
    if (!nearby) co_return fail(nearby.error());
    // The peer's seal context, with its replay window, opens the carrier.
    auto inner = std::make_shared<OneCarrier>(ControlMessage(control::SealedEnvelope{frame}), raw);
    ControlTransportHandle sealed = parts.control->sealed_transport_for_peer(peer, inner, lane->seal_key.span(),
                                                                             lane->ordering, nearby->device_pub);
    auto opening = sealed->recv();
    auto opened = co_await std::move(opening);
    if (!opened) {
      // An inner line that is not UTF-8 is passed up as an error, and has to be picked out before
      // the wider protocol case below, which would drop it quietly.
      if (opened.error().kind() == ErrorKind::Protocol &&
          opened.error().message().starts_with("sealed control line not utf-8"))
        co_return fail(opened.error());
      // The frame opened (the seal counts no drop) but its inner line is not
      // a message this device reads.
      const auto* seal = dynamic_cast<const control_seal::SealedControlTransport*>(sealed.get());
      if (opened.error().kind() == ErrorKind::Protocol || (seal && seal->dropped_run() == 0)) {
        // On the two restricted lanes a line that cannot be read cannot be one of the allowed
        // kinds either, so it is logged just like a forbidden one.
        if (lane->kind == Kind::QuickShare)
          log::warn(log_targets::wire_ble, {{"conn", conn.substr(0, 16)}},
                    "dropping a sealed control line: the record-free Quick Share lane may carry quick-share-end and "
                    "nothing else");
        else if (lane->kind == Kind::CertLink)
          log::warn(log_targets::wire_ble, {{"conn", conn.substr(0, 16)}},
                    "dropping a sealed control line: a cert-KEX link key proves an ACCOUNT identity, not a pairing "
                    "key, so it may carry only the offer/receipt notices");
        else
          log::info(log_targets::wire_ble, {{"conn", conn.substr(0, 16)}}, "skipping an undecodable sealed inner line");
        co_return Status{};
      }
      log::warn(log_targets::wire_ble, {{"conn", conn.substr(0, 16)}},
                "dropping a sealed control line: open failed (replay/reflection/tamper)");
      co_return Status{};
    }
    const ControlMessage& inner_line = *opened;
    const ControlKind kind = inner_line.kind();
    // The lane's limit is applied before any dispatch. A quick share key, which has no pairing
    // record behind it, may end the session and do no more: a session-hello under it is dropped
    // here.
    if (lane->kind == Kind::QuickShare && kind != ControlKind::QuickShareEnd) {
      log::warn(log_targets::wire_ble, {{"conn", conn.substr(0, 16)}},
                "dropping a sealed control line: the record-free Quick Share lane may carry quick-share-end and "
                "nothing else");
      co_return Status{};
    }
    // For example, a transfer-offer under a cert-link key goes on to the receive side, while a
    // session-hello or a pair-state line under the same key stops here.
    if (lane->kind == Kind::CertLink && kind != ControlKind::TransferOffer &&
        kind != ControlKind::TransferOfferRespond && kind != ControlKind::TransferSeen) {
      log::warn(log_targets::wire_ble, {{"conn", conn.substr(0, 16)}},
                "dropping a sealed control line: a cert-KEX link key proves an ACCOUNT identity, not a pairing key, "
                "so it may carry only the offer/receipt notices");
      co_return Status{};
    }
    // Locked once for the checks and the quick-share-end case; the cases that go on to wait or
    // block release it first.
    auto wire = parts.wire.lock();
    if (wires::ble::is_same_account_verb(kind) && wire)
      if (auto account = wire->authenticated_peer(conn))
        co_return fail(ErrorKind::VerificationFailed,
                       "{} is a same-account verb and this wire was authenticated by a pinned friend",
                       inner_line.kind_name());
    switch (kind) {
      case ControlKind::SessionHello: {
        // Opening the seal is not enough to start a session: the conn must have been authenticated
        // as well.
        if (!authenticated) {
          log::warn(log_targets::wire_ble, {{"conn", conn.substr(0, 16)}},
                    "dropping a sealed session-hello on a non-authenticated (bridged-only) conn");
          co_return Status{};
        }
        log::info(log_targets::wire_ble, {{"conn", conn.substr(0, 16)}, {"peer", peer.substr(0, 16)}},
                  "sealed session-hello received");
        // Turned back into text because hello parses a line itself.
        auto text = inner_line.to_json();
        if (!text) co_return fail(text.error());
        wire.reset();
        // The sealed channel goes along as the reply, so the ack and the session travel under the
        // seal. self is moved away here, so parts must not be used after this line.
        auto handled = hello(std::move(self), conn, raw, std::move(*text), sealed);
        co_return co_await std::move(handled);
      }
      case ControlKind::QuickShareEnd: {
        // The link is given up only when a record was really ended. A peer without one gets no
        // effect from this line, and its link stays as it is.
        if (!parts.quick->end_record(peer, QuickShareEndReason::PeerEnd)) {
          log::info(log_targets::wire_ble, {{"peer", peer.substr(0, 16)}},
                    "quick-share-end for a peer holding no quick share session — dropping");
          co_return Status{};
        }
        // The session is over, and with it the link it rode.
        if (wire) wire->give_up_link(conn);
        co_return Status{};
      }
      // The line goes to the pair-state engine with the conn, the peer and the sealed channel it
      // came on. If the engine is gone, the line is dropped.
      case ControlKind::PairState: {
        const auto* carrier = inner_line.get_if<control::PairStateFrame>();
        auto engine = parts.pair_state.lock();
        if (!engine) co_return Status{};
        wire.reset();
        auto step = owner_task_step(std::move(engine), &pair_state::PairStateLines::handle_line,
                                    PairStateLine{conn, peer, *carrier, sealed});
        co_await std::move(step);
        co_return Status{};
      }
      case ControlKind::TransferOffer:
      case ControlKind::TransferOfferRespond:
      case ControlKind::TransferSeen: {
        // The frame opened under the keys the peer proved itself with on
        // this link: the line is that device's.
        auto receive = parts.receive.lock();
        if (!receive) co_return Status{};
        wire.reset();
        // The lambda takes locals by reference, so the work has to be finished before this
        // coroutine returns. The peer passed is the one whose key opened the frame, not a name
        // from inside the line.
        async_runtime::run_blocking([&] { receive->offer_line(inner_line, peer); });
        co_return Status{};
      }
      default: break;
    }
    // Kinds that passed the lane checks but have no handler here are logged and skipped without an
    // error.
    log::info(log_targets::wire_ble, {{"conn", conn.substr(0, 16)}, {"kind", std::string(inner_line.kind_name())}},
              "skipping a sealed non-hello first line");
    co_return Status{};
  }

  // Takes a peer's candidates down one of two routes: the cert-link one when cert_link_route
  // yields keys, otherwise the nearby receive of a paired peer. The line must hold Candidates, as
  // both routes dereference it unchecked.
  static asio::awaitable<Status> candidates(std::shared_ptr<BleLines> self, std::string conn, std::string peer,
                                            std::shared_ptr<wires::ble::BleRawConn> raw, ControlMessage line) {
    const BleLineParts& parts = self->parts_;
    auto receive = parts.receive.lock();
    if (!receive) co_return Status{};
    // Done before the route is chosen, because cert_link_route compares the peer's known handle
    // with this conn.
    parts.pairing->remember_ble_handle(peer, conn);
    auto wire = parts.wire.lock();
    // Both routes move raw and the line out. That works because this branch returns, so the nearby
    // route below still finds them whole.
    if (auto keys = self->cert_link_route(peer, conn)) {
      CertLinkCandidates input{wires::ble::line_transport(std::move(raw)), peer,
                               std::move(*line.get_if<control::Candidates>()), std::move(*keys),
                               wire ? wire->authenticated_peer(conn) : std::nullopt};
      auto served = receive->serve_cert_link_candidates(std::move(input));
      co_return co_await std::move(served);
    }
    // A seal salt already seen on this conn is handed to the receive session, with the salt in hex
    // and the mac and fresh flag as they were. Without one the session starts with none.
    std::optional<control::SealSaltAdv> salt;
    if (wire)
      if (auto peeked = wire->peeked_seal_salt(conn)) {
        control::SealSaltAdv adv;
        adv.salt = encoding::to_hex(peeked->salt);
        adv.mac = peeked->mac;
        adv.fresh = peeked->fresh;
        salt = std::move(adv);
      }
    wire.reset();
    NearbyReceiveInput input{wires::ble::line_transport(std::move(raw)), peer,
                             std::move(*line.get_if<control::Candidates>()), std::move(salt)};
    // The strong pointer to the receive side moves into the step, so nothing in this frame may use
    // receive afterwards.
    auto driven = owner_task_step(std::move(receive), &ReceiveDrivers::run_nearby, std::move(input));
    co_return co_await std::move(driven);
  }
};

// The null reply makes hello answer in plain lines on the conn. As shared_from_this is used, the
// object must already be owned by a shared pointer, here and in the two methods below.
asio::awaitable<Status> BleLines::session_hello(std::string conn_id, std::shared_ptr<wires::ble::BleRawConn> raw,
                                                std::string line) {
  return Run::hello(shared_from_this(), std::move(conn_id), std::move(raw), std::move(line), nullptr);
}

asio::awaitable<Status> BleLines::sealed_line(std::string conn_id, std::string peer_id,
                                              std::shared_ptr<wires::ble::BleRawConn> raw, std::string frame,
                                              bool authenticated) {
  return Run::sealed(shared_from_this(), std::move(conn_id), std::move(peer_id), std::move(raw), std::move(frame),
                     authenticated);
}

asio::awaitable<Status> BleLines::candidates(std::string conn_id, std::string peer_id,
                                             std::shared_ptr<wires::ble::BleRawConn> raw, ControlMessage line) {
  return Run::candidates(shared_from_this(), std::move(conn_id), std::move(peer_id), std::move(raw), std::move(line));
}

// Answers false when the sending side is already gone, the same as for a session it does not know.
bool BleLines::own_outbound_send(const std::string& session_id) {
  auto sends = parts_.sends.lock();
  return sends && sends->is_active_outbound_send(session_id);
}

// Yields cert-link keys only when this conn is the peer's current handle, is authenticated, and
// the peer has no valid lane of another kind. With no lanes the answer is none.
std::optional<control::CertLinkKeys> BleLines::cert_link_route(const std::string& peer, const std::string& conn) {
  auto wire = parts_.wire.lock();
  if (!wire || parts_.addresses->ble_handle(peer) != conn || !wire->is_authenticated(conn)) return std::nullopt;
  // A paired peer's session keeps its pairing's route.
  std::optional<control::CertLinkKeys> keys;
  // One lane of another kind settles it: with a cert-link lane followed by a pairing one, the keys
  // found first are discarded and none is returned. Among several cert-link lanes the last one
  // listed wins.
  for (const auto& lane : parts_.control->lanes_of(peer, control::SealLaneSource::Validity::ValidNow)) {
    if (lane.kind != control::SealLane::Kind::CertLink) return std::nullopt;
    keys = control::take_peer_state_value(lane);
  }
  return keys;
}

}  // namespace pn::receive_drivers
