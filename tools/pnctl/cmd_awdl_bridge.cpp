// Two lane bridges back to back for black-box tests: a serving bridge whose
// Data lanes reach a data-plane server of this process (its own certificate)
// and whose link is a platform stream registered in the process's slot, and
// a dialing bridge over the other end of that stream. Prints the dialing
// side's listeners, its dial token and the server's own port; stdin's end
// stops it.
#include <iostream>
#include <string>

#include <nlohmann/json.hpp>

#include "command.hpp"
#include "domain/crypto/encoding.hpp"
#include "identity/keystore/generate.hpp"
#include "platform/async_runtime/bounded_queue.hpp"
#include "platform/async_runtime/safe_runtime.hpp"
#include "transports/awdl_mux/mux.hpp"
#include "transports/lan/server/start.hpp"
#include "transports/platform_stream/platform_stream.hpp"

namespace {

namespace asio = boost::asio;
using pn::transports::LinkFrame;
using pn::transports::PlatformStream;
using Queue = pn::async_runtime::BoundedQueue<LinkFrame>;

// A peer stream whose sends go, in order, into the other stream's inbound queue.
class Forward final : public pn::transports::PlatformPeerStream {
 public:
  explicit Forward(std::shared_ptr<Queue> q) : q_(std::move(q)) {}
  pn::Result<void> send(LinkFrame f) override {
    if (q_->try_send(std::move(f))) return {};
    return std::unexpected(pn::PnError::transport("loopback peer stream: full or closed"));
  }
  void close() override { q_->close_sending(); }

 private:
  std::shared_ptr<Queue> q_;
};

asio::awaitable<void> forward(std::shared_ptr<Queue> q, std::shared_ptr<PlatformStream> to) {
  while (auto f = co_await q->receive())
    if (!co_await to->deliver(std::move(*f))) break;
  to->close();
}

std::string endpoint_text(const asio::ip::tcp::endpoint& e) {
  return fmt::format("{}:{}", e.address().to_string(), e.port());
}

}  // namespace

PNCTL_COMMAND(cmd_awdl_bridge, "awdl-bridge",
              ": a serving and a dialing lane bridge over a loopback platform stream, the serving side's Data lanes "
              "reaching a data-plane server of its own; prints the dialing listeners and token; stdin's end stops it") {
  if (!args.empty()) return pnctl::usage_error("awdl-bridge takes no arguments");
  auto rt = pn::SafeRuntime::build();
  if (!rt) return 1;
  pn::transports::lan::DataPlaneStart start;
  start.bind_ip = asio::ip::address_v4::loopback();
  start.port = 0;
  auto pair = pn::keystore::generate_tls_cert();
  start.cert_der = std::move(pair.cert_der);
  start.key_der = std::move(pair.key_der);
  auto started = pn::transports::lan::start_dataplane_server(std::move(start));
  if (!started) {
    fmt::print(stderr, "{}\n", started.error().display());
    return 1;
  }
  auto& [server_addr, server] = *started;

  constexpr std::size_t kDepth = 4096;
  auto to_dialer = std::make_shared<Queue>(kDepth);
  auto to_server = std::make_shared<Queue>(kDepth);
  auto serving_stream = std::make_shared<PlatformStream>((*rt)->executor(), std::make_shared<Forward>(to_dialer));
  auto dialing_stream = std::make_shared<PlatformStream>((*rt)->executor(), std::make_shared<Forward>(to_server));
  (*rt)->spawn(forward(to_dialer, dialing_stream)).detach();
  (*rt)->spawn(forward(to_server, serving_stream)).detach();
  pn::transports::set_platform_stream(serving_stream);

  const asio::ip::tcp::endpoint nothing(asio::ip::address_v4::loopback(), 0);
  auto serving = std::make_shared<pn::awdl_mux::AwdlMux>(*rt, nothing, server_addr);
  auto dialing = std::make_shared<pn::awdl_mux::AwdlMux>(*rt, nothing, nothing, dialing_stream);
  if (auto s = (*rt)->block_on(serving->open_serving_bridge()); !s) {
    fmt::print(stderr, "{}\n", s.error().display());
    return 1;
  }
  auto info = (*rt)->block_on(dialing->open_dialing_bridge());
  if (!info) {
    fmt::print(stderr, "{}\n", info.error().display());
    return 1;
  }
  nlohmann::ordered_json out{{"control", endpoint_text(info->control)},
                             {"data", endpoint_text(info->data)},
                             {"token", pn::encoding::to_hex(info->token)},
                             {"server", endpoint_text(server_addr)}};
  fmt::print("{}\n", out.dump());
  std::fflush(stdout);
  std::string line;
  while (std::getline(std::cin, line)) {
  }
  dialing->close_bridge();
  serving->close_bridge();
  serving_stream->close();
  dialing_stream->close();
  pn::transports::set_platform_stream(nullptr);
  server->stop();
  return 0;
}
