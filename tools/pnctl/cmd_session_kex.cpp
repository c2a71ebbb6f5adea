// The session-hello key agreement with a test peer over a loopback TCP
// connection, then one sealed control line each way.
#include <chrono>
#include <optional>
#include <string>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include "command.hpp"
#include "control_seal/transport.hpp"
#include "domain/crypto/encoding.hpp"
#include "domain/crypto/kex.hpp"
#include "domain/wire/key.hpp"
#include "hex_args.hpp"
#include "tcp_line_transport.hpp"

namespace {

namespace asio = boost::asio;
using pn::encoding::base64url_encode;
using pn::encoding::to_hex;

constexpr auto kTimeLimit = std::chrono::seconds(30);

struct Setup {
  bool initiator = true;
  std::uint16_t port = 0;
  pn::crypto::SecretKey32 account_seed;
  pn::crypto::SecretKey32 device_seed;
  std::string tls_fp_hex;
  pn::crypto::PublicKey32 peer_account{};
  pn::session_kex::SessionId session_id{};
};

struct Outcome {
  pn::Result<nlohmann::ordered_json> value = pn::fail(pn::ErrorKind::Internal, "not run");
};

// Our hello members, signed for the session.
struct OwnHello {
  pn::session_kex::SignedHello signed_hello;
  std::string cert, eph_pub, eph_sig;
};

pn::Result<OwnHello> own_hello(const Setup& s, const pn::SignedCertBody& cert) {
  auto signed_hello = pn::session_kex::sign_hello({s.tls_fp_hex, s.device_seed}, s.session_id);
  if (!signed_hello) return pn::fail(signed_hello.error());
  OwnHello h{std::move(*signed_hello), pn::cert_envelope::encode(cert), {}, {}};
  h.eph_pub = base64url_encode(h.signed_hello.eph.public_key);
  h.eph_sig = base64url_encode(h.signed_hello.eph_sig);
  return h;
}

asio::awaitable<pn::Result<nlohmann::ordered_json>> exchange(std::shared_ptr<pnctl::TcpLineTransport> wire, Setup s) {
  const auto account = pn::crypto::ed25519_from_seed(s.account_seed);
  const auto device = pn::crypto::ed25519_from_seed(s.device_seed);
  const pn::CertBody body{1, account.public_key, device.public_key, "pnctl", "desktop", 0};
  const auto cert = pn::sign_device_cert(body, s.account_seed);
  const std::string sid_hex = to_hex(s.session_id);

  pn::session_kex::VerifiedHello peer;
  std::optional<OwnHello> mine;
  if (s.initiator) {
    auto h = own_hello(s, cert);
    if (!h) co_return pn::fail(h.error());
    mine = std::move(*h);
    pn::control::SessionHello hello;
    hello.session_id = sid_hex;
    hello.device_cert = mine->cert;
    hello.eph_pub = mine->eph_pub;
    hello.tls_cert_fp = s.tls_fp_hex;
    hello.eph_sig = mine->eph_sig;
    hello.kex = true;
    const pn::ControlMessage msg(std::move(hello));
    if (auto sent = co_await wire->send(msg); !sent) co_return pn::fail(sent.error());
    auto answer = co_await wire->recv();
    if (!answer) co_return pn::fail(answer.error());
    const auto* ack = answer->get_if<pn::control::SessionAck>();
    if (!ack) co_return pn::fail(pn::ErrorKind::Protocol, "expected session-ack, got {}", answer->kind_name());
    if (!ack->accept) co_return pn::fail(pn::ErrorKind::Protocol, "the peer refused the session");
    if (ack->session_id != sid_hex) co_return pn::fail(pn::ErrorKind::Protocol, "session-ack names another session");
    auto checked = pn::session_kex::verify_hello(pn::session_kex::fields_of(*ack), s.peer_account);
    if (!checked) co_return pn::fail(checked.error());
    peer = std::move(*checked);
  } else {
    auto first = co_await wire->recv();
    if (!first) co_return pn::fail(first.error());
    const auto* hello = first->get_if<pn::control::SessionHello>();
    if (!hello) co_return pn::fail(pn::ErrorKind::Protocol, "expected session-hello, got {}", first->kind_name());
    auto checked = pn::session_kex::verify_hello(pn::session_kex::fields_of(*hello), s.peer_account);
    if (!checked) co_return pn::fail(checked.error());
    peer = std::move(*checked);
    auto sid = pn::encoding::from_hex_array<16>(hello->session_id);
    s.session_id = *sid;  // checked by verify_hello
    auto h = own_hello(s, cert);
    if (!h) co_return pn::fail(h.error());
    mine = std::move(*h);
    const pn::ControlMessage ack(pn::control::SessionAck{hello->session_id, mine->cert, mine->eph_pub, true,
                                                         s.tls_fp_hex, mine->eph_sig, std::nullopt});
    if (auto sent = co_await wire->send(ack); !sent) co_return pn::fail(sent.error());
  }

  auto shared = pn::crypto::x25519_shared(mine->signed_hello.eph.secret, peer.eph_pub);
  if (!shared) co_return pn::fail(shared.error());
  const auto session_key = pn::session_kex::derive_session_key(*shared, s.session_id,
                                                               mine->signed_hello.eph.public_key, peer.eph_pub);
  // Frames keyed from the session key alone; the larger device key writes direction 1.
  const std::uint8_t direction =
      std::lexicographical_compare(peer.body.did.begin(), peer.body.did.end(), device.public_key.begin(),
                                   device.public_key.end())
          ? 1
          : 0;
  auto state = std::make_shared<pn::control_seal::SealState>(pn::control_seal::derive_key(session_key, {}), direction,
                                                             pn::control_seal::new_send_counter());
  pn::control_seal::SealedControlTransport sealed(pn::control_seal::hex_prefix_or_unknown(to_hex(pn::crypto::sha256(peer.body.did))),
                                                  wire, state);
  const pn::ControlMessage ours(pn::control::Pause{to_hex(s.session_id)});
  std::optional<pn::ControlMessage> theirs;
  if (s.initiator) {
    if (auto sent = co_await sealed.send(ours); !sent) co_return pn::fail(sent.error());
  }
  auto got = co_await sealed.recv();
  if (!got) co_return pn::fail(got.error());
  theirs = std::move(*got);
  if (!s.initiator) {
    if (auto sent = co_await sealed.send(ours); !sent) co_return pn::fail(sent.error());
  }
  nlohmann::ordered_json out{{"session_id", to_hex(s.session_id)},
                             {"session_key", to_hex(session_key)},
                             {"peer_device_id", to_hex(pn::crypto::sha256(peer.body.did))},
                             {"direction", direction},
                             {"sent", *ours.to_json()},
                             {"received", *theirs->to_json()}};
  co_return out;
}

asio::awaitable<void> run(Setup s, Outcome* outcome) {
  auto ex = co_await asio::this_coro::executor;
  asio::ip::tcp::socket socket(ex);
  const asio::ip::tcp::endpoint peer(asio::ip::address_v4::loopback(), s.port);
  auto [ec] = co_await socket.async_connect(peer, asio::as_tuple(asio::use_awaitable));
  if (ec) {
    outcome->value = pn::fail(pn::ErrorKind::Transport, "connect: {}", ec.message());
    co_return;
  }
  auto wire = std::make_shared<pnctl::TcpLineTransport>(std::move(socket));
  outcome->value = co_await exchange(wire, std::move(s));
}

}  // namespace

PNCTL_COMMAND(cmd_session_kex, "session-kex",
              "<initiator|responder> <port> <account-seed-hex> <device-seed-hex> <tls-fp-hex> <peer-account-pub-hex> "
              "[session-id-hex] : key agreement with a peer on 127.0.0.1:<port>, then a sealed pause each way") {
  if (args.size() < 6 || args.size() > 7) return pnctl::usage_error("session-kex takes six or seven arguments");
  Setup s;
  if (args[0] != "initiator" && args[0] != "responder") return pnctl::usage_error("role must be initiator or responder");
  s.initiator = args[0] == "initiator";
  auto port = pnctl::int_arg<std::uint16_t>(args[1]);
  auto account = pnctl::hex_arg_n<32>(args[2]);
  auto device = pnctl::hex_arg_n<32>(args[3]);
  auto peer = pnctl::hex_arg_n<32>(args[5]);
  if (!port || !account || !device || !peer) return pnctl::usage_error("bad port, seed or key");
  s.port = *port;
  s.account_seed = pn::crypto::SecretKey32(*account);
  s.device_seed = pn::crypto::SecretKey32(*device);
  s.tls_fp_hex = args[4];
  s.peer_account = *peer;
  if (args.size() == 7) {
    auto sid = pnctl::hex_arg_n<16>(args[6]);
    if (!sid) return pnctl::usage_error("the session id must be 16 bytes of hex");
    s.session_id = *sid;
  } else {
    auto sid = pn::crypto::random_array<16>();
    if (!sid) return pnctl::usage_error("csprng: {}", sid.error());
    s.session_id = *sid;
  }

  asio::io_context io;
  Outcome outcome;
  asio::co_spawn(io, run(std::move(s), &outcome), asio::detached);
  io.run_for(kTimeLimit);
  if (!io.stopped()) {
    fmt::print(stderr, "pnctl: session-kex: no result within {} s\n", kTimeLimit.count());
    return 1;
  }
  if (!outcome.value) {
    fmt::print(stderr, "pnctl: session-kex: {}\n", outcome.value.error().display());
    return 1;
  }
  fmt::print("{}\n", outcome.value->dump());
  return 0;
}
