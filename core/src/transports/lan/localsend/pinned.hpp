#pragma once
// The pinned TLS connection of the data-plane client (internal to the LAN
// client: it brings Asio's TLS headers).

#include <cstdint>
#include <memory>
#include <string>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>

#include "platform/clock/clock.hpp"
#include "ports/transports/data_endpoint.hpp"
#include "transports/lan/tls_pipe.hpp"

namespace pn::transports::lan {

// What the certificate check needs during one handshake, and why it refused.
struct PinState {
  std::string expected_fp;
  std::string refusal;
  bool saw_certificate = false;  // the peer got as far as its certificate
};

struct PinnedConnection {
  PinnedConnection(boost::asio::any_io_executor executor, std::string fp);

  std::unique_ptr<PinState> pin;  // before ctx: the context's callback points into it
  boost::asio::ssl::context ctx;
  TlsPipe tls;
  // The key the connection was opened for.
  std::string host;
  std::uint16_t port = 0;
  std::string fp;
};

// Gate, URL, connect within 5 s, dial token, TLS handshake within 10 s
// authenticated by the fingerprint alone.
boost::asio::awaitable<DataResult<std::unique_ptr<PinnedConnection>>> connect_pinned(
    boost::asio::any_io_executor executor, Clock& clock, std::string expected_fp, std::string base_url);

// Close alert, then the TCP shutdown; every error ignored.
boost::asio::awaitable<void> close_pinned(PinnedConnection& conn, Clock& clock);

}  // namespace pn::transports::lan
