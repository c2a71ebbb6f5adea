/*
 * Takes a certless session hello from its encoded fields to a finished receive session.
 * CertlessHelloChecks::serve decodes the fields, finds the pairing record, verifies the hello
 * against it, derives the transfer key and waits for the user's answer; a refusal sends a
 * declining ack, an acceptance goes to serve_accepted. That function registers key, session and
 * sink before the accepting ack, then runs the control loop and ends the session. The order
 * matters: the session id is remembered after the signature and fingerprint checks, and the data
 * plane is set up before the peer hears of the acceptance.
 */
#include "services/nearby/recv/certless_hello.hpp"

#include "domain/crypto/encoding.hpp"
#include "domain/crypto/kex.hpp"
#include "obs/log/log.hpp"
#include "services/nearby/recv/webrtc_migration.hpp"
#include "services/sessions/receiver/admission.hpp"
#include "services/sessions/receiver/receive_sink.hpp"
#include "services/sessions/receiver/session_errors.hpp"
#include "services/sessions/session_types/session_ops.hpp"
#include "transfer/offered_files.hpp"

namespace pn::nearby::recv_session {

namespace {

using K = SessionError::Kind;

template <std::size_t N>
std::optional<std::array<std::uint8_t, N>> exact_hex(const std::string& t) {
  // N bytes take 2N digits, so a fingerprint must have 64 characters and a session id 32.
  if (t.size() != 2 * N) return std::nullopt;
  return encoding::from_hex_array<N>(t);
}

template <std::size_t N>
std::optional<std::array<std::uint8_t, N>> exact_b64url(const std::string& t) {
  auto v = encoding::base64url_decode(t);
  // The length must be checked before the copy, which would otherwise run past the N-byte array or
  // leave part of it zero.
  if (!v || v->size() != N) return std::nullopt;
  std::array<std::uint8_t, N> out{};
  std::copy(v->begin(), v->end(), out.begin());
  return out;
}

}  // namespace

// The limits are inclusive and the first breach ends the check. serve calls this before
// parse_wire, so an oversized offer is refused before its files are converted.
Status check_offer_limits(const std::vector<control::NearbyFileDesc>& files) {
  auto bad = [](std::string_view what) { return fail(sessions::session_err(K::NearbyHello, std::string(what))); };
  if (files.size() > transfer::kMaxOfferedFiles) return bad("too many offered files");
  for (const auto& f : files) {
    if (f.file_name.size() > transfer::kMaxFileNameBytes) return bad("file name too long");
    if (f.block_hashes.size() > transfer::kMaxBlockHashes) return bad("too many block hashes");
  }
  return {};
}

boost::asio::awaitable<Status> send_nearby_ack(const sessions::AcceptContext& context, ControlTransportHandle transport,
                                               const std::array<std::uint8_t, 16>& session_id, bool accept,
                                               std::optional<std::string> reason) {
  // Decoded just as a check; the text form is what gets signed and sent.
  auto fp = exact_hex<32>(context.tls_fingerprint);
  if (!fp) co_return fail(sessions::session_err(K::TlsCertFp, "receiver"));
  auto signed_hello = session_kex::sign_hello({context.tls_fingerprint, context.device_signing_key}, session_id);
  if (!signed_hello) co_return fail(signed_hello.error());
  control::SessionAck body{encoding::to_hex(session_id), "", encoding::base64url_encode(signed_hello->eph.public_key),
                          accept, context.tls_fingerprint, encoding::base64url_encode(signed_hello->eph_sig),
                          std::nullopt};
  if (reason) body.reject = control::SessionReject{std::move(*reason), std::nullopt};
  // The ack carries the public half and the signature, so the secret is overwritten before the
  // coroutine can suspend in the send. The transfer key comes from the pairing secret instead.
  signed_hello->eph.secret = crypto::SecretKey32{};
  // As a named local, the message stays in the coroutine frame until the send has finished.
  const ControlMessage ack(std::move(body));
  auto op = transport->send(ack);
  co_return co_await std::move(op);
}

boost::asio::awaitable<Status> CertlessHelloChecks::serve(sessions::CertlessHelloInput in) {
  // The strong reference lives in the coroutine frame, keeping rx valid through the consent wait
  // and the whole session.
  auto receiver = receiver_.lock();
  if (!receiver || !in.context) co_return fail(ErrorKind::Cancelled, "the nearby receiver is gone");
  const auto& hello = in.hello;
  auto sid = exact_hex<16>(hello.session_id);
  if (!sid) co_return fail(sessions::session_err(K::BadSessionId));
  auto eph = exact_b64url<32>(hello.eph_pub);
  if (!eph) co_return fail(ErrorKind::Protocol, "bad eph_pub in nearby hello");
  auto fp = exact_hex<32>(hello.tls_cert_fp);
  if (!fp) co_return fail(ErrorKind::Protocol, "bad tlsCertFp in nearby hello");
  auto sig = exact_b64url<64>(hello.eph_sig);
  if (!sig) co_return fail(ErrorKind::Protocol, "bad eph_sig in nearby hello");
  const std::string sid_hex = encoding::to_hex(*sid);

  // The table is returned by value, so the matching record can be moved out of it. The ephemeral
  // key selects the record; its peer_key must then verify the signature.
  std::optional<CertlessRecord> record;
  for (auto& r : host_->record_table())
    if (crypto::ct_equal(r.session_eph, *eph)) {
      record = std::move(r);
      break;
    }
  if (!record) co_return fail(ErrorKind::Protocol, std::string(kUnpaired));
  // The binding under the peer's device key, and the pinned fingerprint.
  if (!crypto::ed25519_verify(record->peer_key, session_kex::bind_transcript(*sid, *eph, *fp), *sig))
    co_return fail(ErrorKind::Protocol, "session-hello eph_sig verification failed");
  if (!crypto::ct_equal(record->tls_fp, *fp))
    co_return fail(ErrorKind::CertInvalid, "nearby hello: TLS fingerprint differs from the pinned one");
  // Done after both checks, so a hello that fails them does not use up the session id.
  if (receiver->hello_replay && !receiver->hello_replay->remember(*sid))
    co_return fail(sessions::session_err(K::HelloReplay));
  // The peer id is the SHA-256 of the paired device key, not a value from the hello, so consent,
  // table rows and the quick share lookup refer to the verified device.
  const std::string peer_id = encoding::to_hex(crypto::sha256(record->peer_key));
  crypto::SecretKey32 key = sessions::admission::derive_nearby_transfer_key(record->secret, *sid, record->context);

  ControlTransportHandle transport = in.transport;
  // When no seal is returned, the given transport stays in use. The acks and the control loop go
  // over whichever handle results.
  if (!transport->is_sealed())
    if (auto sealed = host_->seal_for_peer(peer_id, in.peer_salt, in.peer_salt_mac, transport)) transport = *sealed;

  std::vector<NearbyFileDesc> files;
  if (hello.files) {
    if (auto s = check_offer_limits(*hello.files); !s) co_return fail(s.error());
    for (const auto& w : *hello.files) {
      auto f = sessions::session_types::parse_wire(w);
      if (!f) co_return fail(f.error());
      files.push_back(std::move(*f));
    }
  }
  const bool quick = host_->has_quick_share(peer_id);

  auto& rx = *receiver;
  // The inner block ends the AwaitingConsent row before serve_accepted sets the same peer and
  // session to Active.
  bool declined = true;
  {
    std::optional<sm::PeerTransferSession> row;
    if (rx.table)
      row = sm::arm(rx.table, peer_id, sm::TransferRole::Receiver, sid_hex, sm::PeerTransferTable::State::AwaitingConsent);
    sessions::ConsentRequest req;
    req.session = IncomingNearbySession{sid_hex, peer_id, record->display_name, record->device_type,
                                        encoding::to_hex(*fp), std::nullopt, std::nullopt};
    req.file_ids = sessions::session_types::offered_file_ids(files);
    req.files = files;
    req.table = rx.table;
    req.peer_name = peer_id;
    req.quick_share = quick;
    req.registry = rx.consents;
    req.listener = rx.incoming_listener;
    req.session_listener = rx.session_listener;
    req.key = {peer_id, *sid};
    req.session_key = key;
    req.clock = rx.clock;
    auto wait = sessions::await_consent(std::move(req));
    auto answer = co_await std::move(wait);
    if (!answer) co_return fail(answer.error());
    declined = *answer;
  }
  // A refusal is a normal outcome: a failed ack is ignored and the caller gets success.
  if (declined) {
    auto op = send_nearby_ack(*in.context, transport, *sid, false);
    (void)co_await std::move(op);
    co_return Status{};
  }

  AcceptedNearbySession accepted{*sid, std::move(key), peer_id, *eph, *fp, record->display_name};
  auto served = serve_accepted(rx, *in.context, transport, std::move(accepted));
  co_return co_await std::move(served);
}

// Takes accepted by value because sid, peer_id and key refer into it across suspensions; rx and
// context are references the caller must keep alive until the coroutine ends.
boost::asio::awaitable<Status> serve_accepted(sessions::NearbyReceiver& rx, const sessions::AcceptContext& context,
                                              ControlTransportHandle transport, AcceptedNearbySession accepted) {
  const auto& sid = accepted.session_id;
  const std::string sid_hex = encoding::to_hex(sid);
  const std::string& peer_id = accepted.peer_id;
  const crypto::SecretKey32& key = accepted.key;
  if (rx.data_path) {
    // Comes first because it can be refused: at that point no session, history or Active row has
    // been set up here, so a refusal that names its reason is enough.
    if (auto keyed = rx.data_path->register_session_key(sid, key); !keyed) {
      auto op = send_nearby_ack(context, transport, sid, false, std::string("too-many-sessions"));
      (void)co_await std::move(op);
      co_return fail(keyed.error());
    }
    rx.data_path->register_peer_identity(
        sid, sessions::PeerIdentity{accepted.eph, encoding::to_hex(accepted.tls_fp), peer_id,
                                    transport->peer_addr() ? transport->peer_addr()->address().to_string() : std::string()});
  }
  auto session = std::make_shared<sessions::ReceiveSessionRecord>();
  session->download_dir = sessions::session_download_dir(rx);
  session->peer_device_id = peer_id;
  session->listener = rx.session_listener;
  session->handler = rx.file_host;
  session->session_id = sid;
  // The lock lasts for this statement and is not held across a co_await; an entry under the same
  // id is replaced.
  rx.sessions.lock()->insert_or_assign(sid_hex, session);
  std::shared_ptr<sessions::ReceiveHistory> history;
  if (rx.history)
    history = sessions::open_receive_history(
        *rx.history, sid, peer_id, std::nullopt,
        accepted.display_name.empty() ? std::nullopt : std::optional<std::string>(accepted.display_name),
        PathClass::LanDirect);
  std::optional<sessions::SinkRow> sink_row;
  if (rx.table) {
    sm::PeerTransferTable::Key k{peer_id, sm::TransferRole::Receiver, sid_hex};
    rx.table->apply(k, sm::PeerTransferTable::State::Active, sid_hex, sm::peer_transfer_cause::kSet);
    sink_row = sessions::SinkRow{rx.table, k};
  }
  auto sink = std::make_shared<sessions::ReceiveSink>(std::move(sink_row), session, history, nullptr, rx.clock);
  if (rx.data_path) rx.data_path->register_sink(sid, sink);
  // Drops the local reference, which would otherwise keep the sink alive in the coroutine frame
  // until the control loop has ended.
  sink.reset();
  auto accept_ack = send_nearby_ack(context, transport, sid, true);
  if (auto s = co_await std::move(accept_ack); !s) {
    // The session is already registered by now, so a failed ack must go through end_session,
    // marked as unsuccessful.
    sessions::session_types::end_session(rx, sid, false, session.get());
    co_return fail(s.error());
  }

  sessions::control_loop::ReceiveControlContext c;
  c.transport = transport;
  c.sink = rx.data_path;
  c.session = session;
  c.session_key = key;
  c.peer_device_id = peer_id;
  c.pair_state = rx.pair_state;
  c.history = history;
  c.migration = ::pn::nearby::recv::migration_for(rx, transport, sid);
  c.guidance = rx.guidance;
  // Captures copies, so the callback does not depend on this coroutine's locals.
  if (rx.end_quick_share) c.end_quick_share = [end = rx.end_quick_share, peer_id] { end(peer_id); };
  c.clock = rx.clock;
  auto loop = sessions::control_loop::run_receive_control(std::move(c));
  auto result = co_await std::move(loop);
  // Runs before the result is examined, so a failed loop ends its session too.
  sessions::session_types::end_session(rx, sid, result.has_value(), session.get());
  // A paired sender retries under the same id with the same hello; a retry
  // that took over meanwhile keeps the id for itself.
  if (!history || !history->superseded()) rx.hello_replay->forget(sid);
  if (!result) co_return fail(result.error());
  co_return Status{};
}

}  // namespace pn::nearby::recv_session
