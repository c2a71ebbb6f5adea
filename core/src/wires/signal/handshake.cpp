#include "wires/signal/handshake.hpp"

#include "domain/crypto/encoding.hpp"
#include "domain/crypto/primitives.hpp"

namespace pn::signalling {

namespace {

boost::asio::awaitable<Status> write_frame(WsConn& conn, const Frame& frame) {
  auto text = frame.to_json();
  if (!text) co_return fail(text.error());
  auto written = co_await conn.write_text(std::move(*text));
  if (!written) co_return fail(ErrorKind::Transport, "signal send: {}", written.error().message());
  co_return Status{};
}

}  // namespace

boost::asio::awaitable<Result<Frame>> recv_handshake_frame(WsConn& conn) {
  for (;;) {
    WsEvent e = co_await conn.next();
    switch (e.kind) {
      case WsEvent::Kind::Ping:
      case WsEvent::Kind::Pong: continue;
      case WsEvent::Kind::Closed: co_return fail(ErrorKind::Transport, "signal stream closed during handshake");
      case WsEvent::Kind::Error: co_return fail(ErrorKind::Transport, "signal recv: {}", e.data);
      case WsEvent::Kind::Message:
        if (e.data.empty()) continue;
        co_return Frame::from_json(e.data);
    }
  }
}

boost::asio::awaitable<Status> run_handshake(WsConn& conn, std::string url, std::string device_id,
                                             crypto::SecretKey32 seed, const std::atomic<bool>& stopped) {
  if (auto w = co_await write_frame(conn, register_frame(std::move(device_id))); !w) co_return w;
  auto challenge = co_await recv_handshake_frame(conn);
  if (!challenge) co_return fail(challenge.error());
  if (challenge->t != "challenge") co_return fail(ErrorKind::Protocol, "signal expected challenge, got {}", challenge->t);
  auto nonce = encoding::base64_decode(challenge->nonce);
  if (!nonce)
    co_return fail(ErrorKind::Protocol, "signal challenge nonce not base64: {}",
                   "invalid symbol, padding or trailing bits");
  std::string sig;
  {
    const auto message = register_message(*nonce);
    const auto signature = crypto::ed25519_sign(seed, message);
    crypto::secure_zero(seed.data(), seed.size());
    sig = encoding::base64_encode(signature);
  }
  if (stopped.load()) co_return fail(ErrorKind::Transport, "signal connect {}: {}", url, kStoppedReason);
  if (auto w = co_await write_frame(conn, register_proof_frame(std::move(sig))); !w) co_return w;
  auto answer = co_await recv_handshake_frame(conn);
  if (!answer) co_return fail(answer.error());
  if (answer->t != "registered")
    co_return fail(ErrorKind::CertInvalid, "signal registration rejected: {} {}", answer->code, answer->msg);
  co_return Status{};
}

}  // namespace pn::signalling
