#include "services/sessions/sender/handshake.hpp"

#include "domain/crypto/encoding.hpp"
#include "domain/session_error.hpp"
#include "services/sessions/timeouts.hpp"

namespace pn::sessions {
namespace {

PnError session_failure(SessionError::Kind kind, std::string text) {
  return PnError::from_session_error(SessionError::of(kind, std::move(text)));
}

}  // namespace

boost::asio::awaitable<Status> run_probe(ProbeTransport& transport, crypto::probe::SessionId session_id,
                                         crypto::SecretKey32 session_key, Clock& clock,
                                         crypto::RandomSource& random) {
  namespace probe = crypto::probe;
  const crypto::SecretKey32 key = probe::probe_key(session_key);

  auto nonce = crypto::random_array<16>(random);
  if (!nonce) co_return fail(session_failure(SessionError::Kind::Internal, "csprng: " + nonce.error()));

  ProbeProofMessage message{encoding::to_hex(session_id), encoding::to_hex(*nonce),
                            encoding::to_hex(probe::proof(key, *nonce))};
  // Awaitables are named before co_await (g++ 12 may destroy temporaries twice).
  auto send = transport.send_probe_proof(std::move(message));
  if (auto sent = co_await std::move(send); !sent) co_return sent;

  auto recv = transport.recv_next();
  auto limited = recv_control_with_timeout(clock, std::move(recv), kProbeAckLimit);
  auto reply = co_await std::move(limited);
  if (!reply) co_return fail(std::move(reply.error()));
  if (!*reply) co_return fail(session_failure(SessionError::Kind::Protocol, "expected probe-ack"));
  const ProbeAckMessage& ack = **reply;
  if (!ack.ok) co_return fail(session_failure(SessionError::Kind::Protocol, "probe rejected"));
  // The ack's session id is covered by its proof; it is not compared apart.
  if (!probe::ack_matches(key, session_id, *nonce, ack.ack_proof))
    co_return fail(session_failure(SessionError::Kind::Transport, std::string(kProbeAckFailed)));
  co_return Status{};
}

}  // namespace pn::sessions
