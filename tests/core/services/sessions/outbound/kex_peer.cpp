/*
 * Plays the far end of the certificate key exchange on a fake wire, with real keys and signatures.
 * run_responder collects hellos, sends the scripted lines and then an ack, and leaves the hellos
 * and the derived key in the record it shares with the test. run_sealed_sibling runs it first and
 * then talks on under a seal made from that key.
 */
#include "core/services/sessions/outbound/kex_peer.hpp"

#include "services/nearby/same_account/kex_responder.hpp"

namespace pn::outbound::test {

boost::asio::awaitable<void> run_responder(std::shared_ptr<pn::test::FakeWire> wire, ScriptedResponder script) {
  // Other messages are read and dropped without counting. If the wire ends first, the coroutine
  // returns with no session key. answer_after must be at least 1, because the last hello is used
  // below.
  for (int seen = 0; seen < script.answer_after;) {
    auto got = co_await wire->recv();
    if (!got) co_return;
    if (const auto* h = got->get_if<control::SessionHello>()) {
      script.record->hellos.push_back(*h);
      ++seen;
    }
  }
  const control::SessionHello hello = script.record->hellos.back();
  for (const auto& m : script.before) co_await wire->send(m);
  if (script.make_ack) {
    // A scripted ack is sent as it is and session_key stays empty; nullopt falls through to the
    // regular ack.
    if (auto ack = script.make_ack(hello)) {
      const ControlMessage msg(std::move(*ack));
      co_await wire->send(msg);
      co_return;
    }
  }
  const auto sid = *encoding::from_hex_array<16>(hello.session_id);
  auto signed_hello = *session_kex::sign_hello({script.me->tls_fp_hex, script.me->device_seed}, sid);
  const auto peer_eph = *crypto::b64url_decode_32(hello.eph_pub);
  const auto shared = *crypto::x25519_shared(signed_hello.eph.secret, peer_eph);
  const auto peer_cert = *cert_envelope::decode(hello.device_cert);
  const auto peer_body = *CertBody::from_cbor(peer_cert.body);
  // Our own device key goes first and the initiator's second, the latter read from the certificate
  // in its hello. The key is stored before the ack leaves, so it is there once the initiator
  // finishes.
  script.record->session_key = cert_kex_session_key(shared, sid, script.me->device_pub, peer_body.did);
  const ControlMessage ack(control::SessionAck{hello.session_id, cert_envelope::encode(script.me->cert),
                                               encoding::base64url_encode(signed_hello.eph.public_key), true,
                                               script.me->tls_fp_hex, encoding::base64url_encode(signed_hello.eph_sig),
                                               std::nullopt});
  co_await wire->send(ack);
}

boost::asio::awaitable<void> run_sealed_sibling(std::shared_ptr<pn::test::FakeWire> wire, const KexDevice* who,
                                                crypto::PublicKey32 our_pub, std::vector<ControlMessage> lines,
                                                std::shared_ptr<std::vector<ControlMessage>> seen) {
  ScriptedResponder script{who};
  auto kex = run_responder(wire, script);
  co_await std::move(kex);
  // No key means the wire ended before the exchange did, so there is nothing to seal with.
  if (!script.record->session_key) co_return;
  auto sealed = nearby::same_account_kex::new_peer_seal(wire, *script.record->session_key, who->device_pub, our_pub);
  auto first = recv_boxed(sealed);
  auto got = co_await std::move(first);
  if (!got) co_return;
  // The sibling speaks second: its lines go out after the first sealed line has been opened and
  // noted.
  seen->push_back(std::move(*got));
  for (auto& line : lines) {
    auto send = send_boxed(sealed, std::move(line));
    co_await std::move(send);
  }
}

}  // namespace pn::outbound::test
