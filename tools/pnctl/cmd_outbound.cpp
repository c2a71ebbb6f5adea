// The outbound send's key exchange and key derivations, for black-box tests
// against an independent peer: the certificate key exchange as initiator
// over loopback TCP (then the key-possession probe), and the cert-link and
// nearby transfer keys.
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
#include "domain/crypto/encoding.hpp"
#include "hex_args.hpp"
#include "services/sessions/outbound/cert_kex.hpp"
#include "services/sessions/outbound/nearby_handshake.hpp"
#include "services/sessions/receiver/admission.hpp"
#include "services/sessions/outbound/offer_accept.hpp"
#include "services/sessions/receiver/admission.hpp"
#include "services/sessions/sender/control_probe.hpp"
#include "tcp_line_transport.hpp"

namespace {

namespace asio = boost::asio;
using pn::encoding::to_hex;

constexpr auto kTimeLimit = std::chrono::seconds(30);

struct KexSetup {
  std::uint16_t port = 0;
  pn::crypto::SecretKey32 account_seed;
  pn::crypto::SecretKey32 device_seed;
  std::string tls_fp_hex;
  std::array<std::uint8_t, 16> session_id{};
  std::optional<pn::crypto::PublicKey32> friend_account;
};

asio::awaitable<pn::Result<nlohmann::ordered_json>> kex_over_tcp(KexSetup s) {
  auto ex = co_await asio::this_coro::executor;
  asio::ip::tcp::socket socket(ex);
  auto [ec] = co_await socket.async_connect({asio::ip::address_v4::loopback(), s.port}, asio::as_tuple(asio::use_awaitable));
  if (ec) co_return pn::fail(pn::ErrorKind::Transport, "connect: {}", ec.message());
  auto wire = std::make_shared<pnctl::TcpLineTransport>(std::move(socket));
  const auto account = pn::crypto::ed25519_from_seed(s.account_seed);
  const auto device = pn::crypto::ed25519_from_seed(s.device_seed);
  pn::outbound::KexIdentity id{s.device_seed, device.public_key,
                               pn::sign_device_cert(pn::CertBody{1, account.public_key, device.public_key, "pnctl", "desktop", 0},
                                                    s.account_seed),
                               s.tls_fp_hex, account.public_key};
  pn::outbound::KexLane lane = pn::session_kex::OwnAccount{};
  if (s.friend_account) lane = pn::session_kex::AccountKey{*s.friend_account};
  auto clock = pn::system_clock();
  auto out = co_await pn::outbound::initiate(wire, id, s.session_id, lane, *clock);
  if (!out) co_return pn::fail(out.error());
  pn::sessions::ControlProbeTransport probe(wire);
  if (auto proved = co_await pn::sessions::run_probe(probe, s.session_id, out->session_key, *clock); !proved)
    co_return pn::fail(proved.error());
  co_return nlohmann::ordered_json{{"session_id", to_hex(s.session_id)},
                                   {"session_key", to_hex(out->session_key)},
                                   {"peer_device_id", out->peer_device_id},
                                   {"peer_name", out->peer_name},
                                   {"peer_tls_cert_fp", out->peer_tls_cert_fp},
                                   {"probe", "passed"}};
}

}  // namespace

PNCTL_COMMAND(cmd_cert_kex_initiate, "cert-kex-initiate",
              "<port> <account-seed-hex> <device-seed-hex> <tls-fp-hex> <session-id-hex> [friend-account-pub-hex] : "
              "the certificate key exchange as initiator with a responder on 127.0.0.1:<port>, then the probe") {
  if (args.size() < 5 || args.size() > 6) return pnctl::usage_error("cert-kex-initiate takes five or six arguments");
  KexSetup s;
  auto port = pnctl::int_arg<std::uint16_t>(args[0]);
  auto account = pnctl::hex_arg_n<32>(args[1]);
  auto device = pnctl::hex_arg_n<32>(args[2]);
  auto sid = pnctl::hex_arg_n<16>(args[4]);
  if (!port || !account || !device || !sid) return pnctl::usage_error("bad port, seed or session id");
  s.port = *port;
  s.account_seed = pn::crypto::SecretKey32(*account);
  s.device_seed = pn::crypto::SecretKey32(*device);
  s.tls_fp_hex = args[3];
  s.session_id = *sid;
  if (args.size() == 6) {
    auto key = pnctl::hex_arg_n<32>(args[5]);
    if (!key) return pnctl::usage_error("bad friend account key");
    s.friend_account = *key;
  }
  asio::io_context io;
  std::optional<pn::Result<nlohmann::ordered_json>> result;
  asio::co_spawn(io, kex_over_tcp(std::move(s)), [&](std::exception_ptr e, pn::Result<nlohmann::ordered_json> r) {
    if (e) std::rethrow_exception(e);
    result.emplace(std::move(r));
  });
  io.run_for(kTimeLimit);
  if (!result) {
    fmt::print(stderr, "pnctl: cert-kex-initiate: no result within {} s\n", kTimeLimit.count());
    return 1;
  }
  if (!*result) {
    fmt::print(stderr, "pnctl: cert-kex-initiate: {}\n", result->error().display());
    return 1;
  }
  fmt::print("{}\n", (*result)->dump());
  return 0;
}

PNCTL_COMMAND(cmd_outbound_keys, "outbound-keys",
              "<own-device-pub-hex> <peer-device-pub-hex> <session-id-hex> <secret-hex> <context-hex> : the cert-link "
              "transfer key (secret as the link's shared secret) and the nearby transfer key (secret as the pairing key, "
              "context as the transcript hash)") {
  if (args.size() != 5) return pnctl::usage_error("outbound-keys takes five arguments");
  auto own = pnctl::hex_arg_n<32>(args[0]);
  auto peer = pnctl::hex_arg_n<32>(args[1]);
  auto sid = pnctl::hex_arg_n<16>(args[2]);
  auto secret = pnctl::hex_arg_n<32>(args[3]);
  auto context = pnctl::hex_arg_n<32>(args[4]);
  if (!own || !peer || !sid || !secret || !context) return pnctl::usage_error("bad key, session id, secret or context");
  const nlohmann::ordered_json out{
      {"cert_link_key", to_hex(pn::outbound::derive_cert_link_key(*own, *peer, *sid, *secret))},
      {"nearby_transfer_key", to_hex(pn::sessions::admission::derive_nearby_transfer_key(*secret, *sid, *context))}};
  fmt::print("{}\n", out.dump());
  return 0;
}
