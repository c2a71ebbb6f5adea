/*
 * Opens and closes TLS connections whose server is authenticated by the SHA-256 of its certificate
 * alone. connect_pinned checks the fingerprint and the URL before it touches the network, then
 * resolves, connects, sends a dial token where one is due and runs the handshake. During the
 * handshake OpenSSL calls verify_pin, which leaves its findings in the connection's PinState;
 * connect_pinned reads them afterwards to tell a failed pin from a server that hung up early.
 * Connect, handshake and close each race a timer.
 */
#include "transports/lan/localsend/pinned.hpp"

#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <charconv>
#include <variant>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "domain/crypto/encoding.hpp"
#include "domain/crypto/primitives.hpp"
#include "platform/net_bind/net_bind.hpp"
#include "transports/awdl_mux/dial_auth.hpp"
#include "transports/lan/localsend/endpoint.hpp"
#include "transports/lan/tls_sigalgs.hpp"
#include "platform/posix/cloexec.hpp"

namespace pn::transports::lan {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
using tcp = asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;

namespace {

constexpr std::string_view kUnpinned = "no signed control-plane tlsCertFp (unpinned data connection)";
// Only the verifier's input; no resolver answers the reserved domain and no
// server name indication is sent.
[[maybe_unused]] constexpr std::string_view kServerName = "data-plane.pellun.invalid";
constexpr const char* kSigalgs = kDataPlaneSigalgs;

// Returns the bare unexpected, so one helper serves functions with different DataResult value
// types.
std::unexpected<DataEndpointError> transport(std::string text) {
  return std::unexpected(DataEndpointError::transport(std::move(text)));
}

// Replaces the whole chain verification: the end-entity certificate's DER
// digest must equal the pinned fingerprint; issuer, names, dates and
// intermediates play no part.
int verify_pin(X509_STORE_CTX* store, void* arg) {
  auto* pin = static_cast<PinState*>(arg);
  // Set before any check, so connect_pinned sees that the peer presented a certificate even when
  // the pin then refuses it.
  pin->saw_certificate = true;
  // The same gate as in connect_pinned, held here too, so a context configured with an empty or
  // malformed pin accepts no certificate.
  if (!usable_fingerprint(pin->expected_fp)) {
    pin->refusal = "unpinned data connection";
    X509_STORE_CTX_set_error(store, X509_V_ERR_APPLICATION_VERIFICATION);
    return 0;
  }
  X509* leaf = X509_STORE_CTX_get0_cert(store);
  unsigned char* der = nullptr;
  // With a null output pointer i2d_X509 allocates the buffer itself, which is why der has to be
  // released with OPENSSL_free after hashing. A missing certificate takes the same path as one
  // that cannot be encoded: len is -1 and the handshake is refused.
  const int len = leaf ? i2d_X509(leaf, &der) : -1;
  if (len <= 0) {
    pin->refusal = std::string(kPinMismatch);
    X509_STORE_CTX_set_error(store, X509_V_ERR_APPLICATION_VERIFICATION);
    return 0;
  }
  // The digest is compared as hexadecimal text, 32 bytes giving 64 characters, the length
  // usable_fingerprint demands of the pin.
  const std::string got = encoding::to_hex(crypto::sha256(crypto::ByteView(der, static_cast<std::size_t>(len))));
  OPENSSL_free(der);
  if (!crypto::ct_equal(crypto::as_bytes(got), crypto::as_bytes(pin->expected_fp))) {
    pin->refusal = std::string(kPinMismatch);
    X509_STORE_CTX_set_error(store, X509_V_ERR_APPLICATION_VERIFICATION);
    return 0;
  }
  return 1;
}

void configure(ssl::context& ctx, PinState* pin) {
  SSL_CTX* c = ctx.native_handle();
  SSL_CTX_set_min_proto_version(c, TLS1_2_VERSION);
  // In a client this mode makes a 0 from verify_pin abort the handshake; with SSL_VERIFY_NONE the
  // handshake would go on despite the refusal.
  SSL_CTX_set_verify(c, SSL_VERIFY_PEER, nullptr);
  // OpenSSL keeps the raw pointer and hands it back as arg, so the PinState must outlive each
  // handshake made from this context.
  SSL_CTX_set_cert_verify_callback(c, verify_pin, pin);
  SSL_CTX_set1_sigalgs_list(c, kSigalgs);
  // Every connection makes a full handshake.
  SSL_CTX_set_session_cache_mode(c, SSL_SESS_CACHE_OFF);
  // A resumed session would skip the certificate message and with it verify_pin, so tickets are
  // turned off along with the cache. Without renegotiation the certificate checked in the
  // handshake stays the one in force.
  SSL_CTX_set_options(c, SSL_OP_NO_TICKET | SSL_OP_NO_RENEGOTIATION);
}

// Configured before any stream exists: a TLS session copies its context's
// verify mode, options and signature schemes when it is created.
ssl::context make_context(PinState* pin) {
  ssl::context ctx(ssl::context::tls_client);
  configure(ctx, pin);
  return ctx;
}

// stream_truncated is a TCP end without a TLS close alert; a server that just drops the socket
// shows up this way, so both count as the peer closing.
bool is_eof(const boost::system::error_code& ec) {
  return ec == asio::error::eof || ec == ssl::error::stream_truncated;
}

// Resolution and every attempt in resolver order; the last attempt's error,
// or the resolution's.
asio::awaitable<boost::system::error_code> resolve_and_connect(tcp::socket& socket, std::string host,
                                                               std::uint16_t port) {
  tcp::resolver resolver(socket.get_executor());
  auto [rec, results] = co_await resolver.async_resolve(host, std::to_string(port), asio::as_tuple(asio::use_awaitable));
  if (rec) co_return rec;
  if (results.empty()) co_return asio::error::host_not_found;
  // Read once, so one mode holds for all the addresses of this call.
  const bool bound = net_bind::binder_connect_mode() == net_bind::ConnectMode::Bound;
  boost::system::error_code last = asio::error::host_not_found;
  for (const auto& entry : results) {
    boost::system::error_code ignored;
    // A failed attempt leaves the socket open in that address's family. Closing it lets the next
    // attempt open it afresh, for example IPv4 after IPv6.
    socket.close(ignored);
    if (bound) {
      last = co_await net_bind::bound_connect(socket, entry.endpoint());
    } else {
      auto [ec] = co_await socket.async_connect(entry.endpoint(), asio::as_tuple(asio::use_awaitable));
      // async_connect opens the closed socket itself, so there is no descriptor to mark before
      // this point.
      platform::posix::close_on_exec(socket);
      last = ec;
    }
    if (!last) co_return last;
  }
  co_return last;
}

}  // namespace

// Accepts exactly 64 hexadecimal digits, the text of a SHA-256, that are not all '0'. Sixty-four
// zeros are refused as an unset value, while 63 zeros and a '1' pass.
bool usable_fingerprint(std::string_view fp) {
  if (fp.size() != 64) return false;
  bool all_zero = true;
  for (char c : fp) {
    const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex) return false;
    if (c != '0') all_zero = false;
  }
  return !all_zero;
}

DataResult<BaseUrl> parse_base_url(std::string_view url) {
  constexpr std::string_view kScheme = "https://";
  if (!url.starts_with(kScheme)) return transport("base_url must be https://");
  std::string_view authority = url.substr(kScheme.size());
  authority = authority.substr(0, authority.find('/'));
  std::string_view host;
  std::optional<std::string_view> port_text;
  if (authority.starts_with('[')) {
    const auto close = authority.find(']');
    if (close == std::string_view::npos) {
      host = authority.substr(1);
    } else {
      host = authority.substr(1, close - 1);
      std::string_view rest = authority.substr(close + 1);
      if (rest.starts_with(':')) port_text = rest.substr(1);
    }
  } else {
    // Without brackets the first colon ends the host, so an IPv6 literal has to come in brackets:
    // "fe80::1" would leave ":1" as the port text and fail as a bad port.
    const auto colon = authority.find(':');
    host = authority.substr(0, colon);
    if (colon != std::string_view::npos) port_text = authority.substr(colon + 1);
  }
  BaseUrl out{std::string(host), kDataPort};
  if (port_text) {
    std::string_view digits = *port_text;
    // from_chars takes no plus sign, so a single one is dropped first: "+80" reads as 80, "++80"
    // is refused.
    if (digits.starts_with('+')) digits.remove_prefix(1);
    std::uint32_t value = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    // The end check refuses trailing text such as "80x", and the wider 32-bit value lets 65536 be
    // seen and refused instead of wrapping to 0. A colon with nothing after it is an error, not
    // the default port.
    if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size() || value > 65535)
      return transport("bad port");
    out.port = static_cast<std::uint16_t>(value);
  }
  return out;
}

// Members are initialised in declaration order: expected is copied into the pin state first and
// moved into fp last, so fp must stay declared after pin. PinState lives on the heap, which keeps
// the address given to the context stable.
PinnedConnection::PinnedConnection(asio::any_io_executor executor, std::string expected)
    : pin(std::make_unique<PinState>(PinState{expected, {}})),
      ctx(make_context(pin.get())),
      tls(std::move(executor), ctx),
      fp(std::move(expected)) {}

asio::awaitable<DataResult<std::unique_ptr<PinnedConnection>>> connect_pinned(asio::any_io_executor executor,
                                                                               Clock& clock, std::string expected_fp,
                                                                               std::string base_url) {
  // Refused as a pin failure before anything is resolved or dialled, so an unpinned peer sees no
  // traffic from here.
  if (!usable_fingerprint(expected_fp))
    co_return std::unexpected(DataEndpointError::pin_failed(std::string(kUnpinned)));
  auto url = parse_base_url(base_url);
  if (!url) co_return std::unexpected(url.error());

  auto conn = std::make_unique<PinnedConnection>(executor, expected_fp);
  conn->host = url->host;
  conn->port = url->port;
  tcp::socket& socket = conn->tls.next_layer();

  {
    auto connect = resolve_and_connect(socket, url->host, url->port);
    auto limit = clock.sleep_for(kDataConnectLimit);
    // The first to finish wins and the other is cancelled. Connect errors come back as values, not
    // exceptions, so a refused connect ends the race at once instead of running into the limit.
    // Index 1 means the timer won.
    std::variant<boost::system::error_code, bool> first = co_await (std::move(connect) || std::move(limit));
    if (first.index() == 1)
      co_return transport(fmt::format("connect: {}:{} did not answer within {}s", url->host, url->port,
                                      kDataConnectLimit.count()));
    if (auto ec = std::get<0>(first)) {
      // A reset comes only from a server that had taken the connection: one
      // at its cap that closed at once, before the connect's outcome was read.
      if (ec == asio::error::connection_reset)
        co_return transport(fmt::format("connect: {}:{} refused the connection before the TLS handshake", url->host,
                                        url->port));
      // Both resolver outcomes get one text; resolve_and_connect also reports an empty result list
      // as host_not_found.
      const std::string text = ec == asio::error::host_not_found || ec == asio::error::host_not_found_try_again
                                   ? std::string("could not resolve to any address")
                                   : ec.message();
      co_return transport(fmt::format("connect: {}", text));
    }
  }
  boost::system::error_code ignored;
  socket.set_option(tcp::no_delay(true), ignored);

  boost::system::error_code pec;
  // The token is looked up by the address actually connected to, as a name may resolve to several.
  // If that address cannot be read, the token step is skipped.
  const auto peer = socket.remote_endpoint(pec);
  if (!pec) {
    if (auto token = awdl_mux::dial_token_for(peer)) {
      // Written to the bare TCP socket, so it must go out before the handshake sends its first TLS
      // record.
      if (auto ec = co_await awdl_mux::write_dial_token(socket, *token))
        co_return transport(fmt::format("connect: dial token: {}", ec.message()));
    }
  }

  {
    auto handshake = conn->tls.handshake(ssl::stream_base::client);
    auto limit = clock.sleep_for(kHandshakeLimit);
    auto first = co_await (std::move(handshake) || std::move(limit));
    if (first.index() == 1)
      co_return transport(fmt::format("connect: {}:{} did not complete the TLS handshake within {}s", url->host,
                                      url->port, kHandshakeLimit.count()));
    auto [ec] = std::get<0>(first);
    // A server at its connection cap closes before it says anything: that
    // is a refusal, not a certificate that failed its pin.
    if (ec && !conn->pin->saw_certificate &&
        (is_eof(ec) || ec == asio::error::connection_reset || ec == asio::error::broken_pipe))
      co_return transport(fmt::format("connect: {}:{} refused the connection before the TLS handshake", url->host,
                                      url->port));
    // The remaining handshake errors count as pin failures. The reason left by verify_pin comes
    // first, since OpenSSL's own error says only that verification failed; an end of stream after
    // the certificate was seen reads "tls handshake eof".
    if (ec) {
      std::string why = !conn->pin->refusal.empty() ? conn->pin->refusal
                        : is_eof(ec)                ? std::string("tls handshake eof")
                                                    : ec.message();
      co_return std::unexpected(DataEndpointError::pin_failed(fmt::format("TLS pin/handshake: {}", why)));
    }
  }
  co_return std::move(conn);
}

asio::awaitable<void> close_pinned(PinnedConnection& conn, Clock& clock) {
  auto shutdown = conn.tls.shutdown();
  auto limit = clock.sleep_for(kStallLimit);
  // The outcome is dropped on purpose: whether the alert went through, failed or ran into
  // kStallLimit, the socket below is shut down and closed the same way.
  co_await (std::move(shutdown) || std::move(limit));
  boost::system::error_code ignored;
  conn.tls.next_layer().shutdown(tcp::socket::shutdown_both, ignored);
  conn.tls.next_layer().close(ignored);
}

}  // namespace pn::transports::lan
