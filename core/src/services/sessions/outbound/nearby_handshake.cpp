/*
 * Builds the paired hello, sends it, and turns the receiver's answer into a fingerprint the
 * session can use. The three public coroutines and builders run in that order under one session
 * id, because the hello signature, the ack check, the transfer key and the probe all take it as
 * input. Each wait goes through within, which sets a time limit on a wire operation. Failures come
 * back as error values whose kind and text tell callers whether the peer itself refused.
 */
#include "services/sessions/outbound/nearby_handshake.hpp"

#include <variant>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "domain/crypto/concat.hpp"
#include "domain/crypto/encoding.hpp"
#include "domain/crypto/kdf.hpp"
#include "domain/crypto/kex.hpp"
#include "domain/crypto/session_bind.hpp"
#include "domain/session_error.hpp"
#include "services/sessions/receiver/admission.hpp"
#include "services/sessions/sender/control_probe.hpp"
#include "transfer/hello_size.hpp"

namespace pn::outbound {

namespace {

using namespace boost::asio::experimental::awaitable_operators;


// Races the operation against a clock timer and gives no value when the timer ends first. The
// clock is held by reference, so it must outlive the wait.
template <class T>
boost::asio::awaitable<std::optional<T>> within(boost::asio::awaitable<T> op, Clock& clock, std::chrono::milliseconds limit) {
  auto timer = clock.sleep_for(limit);
  // The operator cancels the side that loses and resumes only after both have ended, so the limit
  // holds as long as the operation honours cancellation.
  auto race = std::move(op) || std::move(timer);
  std::variant<T, bool> first = co_await std::move(race);
  // Index 1 is the timer whatever its bool says; index 0 carries the operation's own result, which
  // may itself be an error.
  if (first.index() == 1) co_return std::nullopt;
  co_return std::move(std::get<0>(first));
}

// fp_out is written before the signature is verified, so its content counts only when the returned
// status is ok.
Status check_ack_fields(const control::SessionAck& ack, const PairingKeys& keys, std::span<const std::uint8_t, 16> sid,
                        std::array<std::uint8_t, 32>& fp_out) {
  const auto eph = crypto::b64url_decode_32(ack.eph_pub);
  const auto fp = encoding::from_hex_array<32>(ack.tls_cert_fp);
  const auto sig = crypto::b64url_decode_64(ack.eph_sig);
  // The receiver signs a refusal as it signs an acceptance: only a signed
  // one is the peer's own answer.
  if (!ack.accept) {
    // The order of the tests matters: the optionals are dereferenced only once all three fields
    // have decoded. A refusal with a malformed field is treated like an unsigned one.
    if (!eph || !fp || !sig || !session_bind::verify_hello_eph_sig(keys.peer_device_pub, sid, *eph, *fp, *sig)) {
      // Its accept loop turns a session away past its cap before any key is
      // at hand: that ends this attempt only, with the reason it gave.
      if (ack.reject && ack.reject->reason == "too-many-sessions")
        return fail(PnError::protocol("the receiver refused the session (too-many-sessions)"));
      // This text does not begin with kReceiverRejected, so is_receiver_refusal stays false for
      // it.
      return fail(PnError::protocol("nearby session-ack refusal is not signed by the peer"));
    }
    // The fixed prefix must come first, since is_receiver_refusal looks for it. A reason of "busy"
    // gives "receiver rejected the nearby session: busy".
    std::string text(kReceiverRejected);
    if (ack.reject && !ack.reject->reason.empty()) text += ": " + ack.reject->reason;
    return fail(PnError::protocol(std::move(text)));
  }
  if (!eph) return fail(PnError::protocol("bad nearby ack eph_pub"));
  if (!fp) return fail(PnError::protocol("bad nearby ack tlsCertFp"));
  if (!sig) return fail(PnError::protocol("bad nearby ack eph_sig"));
  fp_out = *fp;
  // The check takes this session's id, which ties the receiver's key and fingerprint to this
  // attempt.
  return session_bind::verify_hello_eph_sig(keys.peer_device_pub, sid, *eph, *fp, *sig);
}

}  // namespace

// Kind and prefix must both match, so rewording the refusal in check_ack_fields without
// kReceiverRejected would break this test.
bool is_receiver_refusal(const PnError& error) {
  return error.kind() == ErrorKind::Protocol && error.message().starts_with(kReceiverRejected);
}

Result<control::SessionHello> build_nearby_hello(const PairingKeys& keys, const crypto::SecretKey32& device_seed,
                                                 const std::string& tls_cert_fp_hex,
                                                 const std::vector<control::NearbyFileDesc>& files,
                                                 std::array<std::uint8_t, 16> session_id) {
  const auto fp = encoding::from_hex_array<32>(tls_cert_fp_hex);
  if (!fp) return fail(PnError::from_session_error(SessionError::of(SessionError::Kind::TlsCertFp, "sender")));
  // The signature covers the raw 16-byte id and 32-byte fingerprint, while the hello carries them
  // as hex text. Changing the id, key or fingerprint afterwards needs a new signature.
  const crypto::Signature64 sig =
      crypto::ed25519_sign(device_seed, session_kex::bind_transcript(session_id, keys.own_eph_pub, *fp));
  control::SessionHello hello;
  hello.session_id = encoding::to_hex(session_id);
  hello.device_cert = "";
  hello.eph_pub = encoding::base64url_encode(keys.own_eph_pub);
  hello.tls_cert_fp = tls_cert_fp_hex;
  hello.eph_sig = encoding::base64url_encode(sig);
  hello.files = files;
  // A receiver reads no longer line than this hello sealed; one past it would
  // only be dropped there, and the sender would see a closed stream.
  auto text = ControlMessage(hello).to_json();
  if (!text) return fail(text.error());
  // The size is that of the JSON text before sealing, and a hello of exactly kMaxHelloBytes still
  // passes. The file list is the part that grows with the send.
  if (text->size() > transfer::kMaxHelloBytes)
    return fail(PnError::invalid_argument(fmt::format("send session too large: its hello would be {} bytes, more than {}",
                                                      text->size(), transfer::kMaxHelloBytes)));
  return hello;
}

boost::asio::awaitable<Status> send_nearby_hello(ControlTransportHandle wire, control::SessionHello hello, Clock& clock) {
  auto send = send_boxed(wire, ControlMessage(std::move(hello)));
  auto sent = co_await within<Status>(std::move(send), clock, kHelloSendLimit);
  if (!sent) {
    // A hello that timed out may be partly written, so the wire is closed and not left for another
    // message. A send that fails by itself within the limit does not close it here.
    wire->close();
    co_return fail(PnError::transport(fmt::format("session-hello not taken by the control wire within {}s", kHelloSendLimit.count())));
  }
  co_return std::move(*sent);
}

boost::asio::awaitable<Result<std::string>> await_nearby_ack(ControlTransportHandle wire, PairingKeys keys,
                                                             std::array<std::uint8_t, 16> session_id, Clock& clock) {
  auto recv = recv_boxed(wire);
  auto got = co_await within<Result<ControlMessage>>(std::move(recv), clock, kNearbyAckLimit);
  if (!got)
    co_return fail(PnError::transport(fmt::format("no nearby session-ack within {} minutes", kNearbyAckLimit.count())));
  // Two layers are unwrapped: the outer optional was the time limit, the inner result is the
  // wire's own failure.
  if (!*got) co_return fail(std::move(got->error()));
  const auto* ack = (*got)->get_if<control::SessionAck>();
  if (!ack) co_return fail(PnError::protocol("expected nearby session-ack"));
  std::array<std::uint8_t, 32> fp{};
  if (auto ok = check_ack_fields(*ack, keys, session_id, fp); !ok) co_return fail(ok.error());
  const std::string fp_text = ack->tls_cert_fp;
  // drive_nearby_send calls the same derivation with the same three inputs; the two calls must
  // stay alike, or the probe would prove a different key from the one the session uses.
  const crypto::SecretKey32 transfer_key =
      sessions::admission::derive_nearby_transfer_key(keys.pairing_key, session_id, keys.transcript_hash);
  sessions::ControlProbeTransport probe(wire);
  // A signed ack alone is not enough: the fingerprint is returned only after the probe succeeds on
  // the same wire.
  if (auto proved = co_await sessions::run_probe(probe, session_id, transfer_key, clock); !proved)
    co_return fail(proved.error());
  co_return fp_text;
}

}  // namespace pn::outbound
