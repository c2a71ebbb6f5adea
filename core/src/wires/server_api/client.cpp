/*
 * Sends HTTP/1.1 requests over a pool of plain or TLS connections, all driven by one io_context on
 * one thread. A call checks its headers on the caller's side, leaves the caller's coroutine
 * handler in a ledger tied to the caller's execution context, and spawns the exchange on the
 * client's thread. There the exchange takes a parked connection or opens one, writes, reads the
 * answer, and parks the connection again if it can be reused. The answer is then posted back to
 * the caller's executor through the ledger. Pool state has no lock because it is touched on the
 * client's thread, while the ledger has a mutex because two threads meet in it.
 */
#include "wires/server_api/client.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdlib>
#include <future>
#include <list>
#include <mutex>
#include <unordered_map>

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <fmt/format.h>

#include "platform/thread/os_thread.hpp"
#include "wires/server_api/tls_trust.hpp"
#include "wires/server_api/url.hpp"
#include "platform/posix/cloexec.hpp"

namespace pn::server_api {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;

namespace {

// ASCII letters only and independent of the locale, which is enough for header names.
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool same_name(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (lower(a[i]) != lower(b[i])) return false;
  return true;
}

bhttp::verb verb_of(Method m) {
  switch (m) {
    case Method::Get: return bhttp::verb::get;
    case Method::Post: return bhttp::verb::post;
    case Method::Put: return bhttp::verb::put;
    case Method::Delete: return bhttp::verb::delete_;
  }
  // Reached only by a value outside the four enumerators, since each of those returns above.
  return bhttp::verb::get;
}

}  // namespace

bool valid_header_value(std::string_view value) {
  for (char ch : value) {
    // Where char is signed, a byte such as 0xC3 would be negative and count as below 0x20, so
    // UTF-8 text would be refused. As unsigned it is 195 and passes.
    const auto c = static_cast<unsigned char>(ch);
    if ((c < 0x20 && c != '\t') || c == 0x7F) return false;
  }
  return true;
}

// Accepts the characters of an HTTP token, so an empty name, a space, a colon or a line break is
// refused.
bool valid_header_name(std::string_view name) {
  if (name.empty()) return false;
  constexpr std::string_view extra = "!#$%&'*+-.^_`|~";
  for (char c : name) {
    const bool alnum = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (!alnum && extra.find(c) == std::string_view::npos) return false;
  }
  return true;
}

// The views point into this answer's own headers and are good only while it lives unchanged. A
// header received twice gives two entries in the order received, and an absent one gives an empty
// vector.
std::vector<std::string_view> HttpAnswer::values(std::string_view name) const {
  std::vector<std::string_view> out;
  for (const auto& [k, v] : headers)
    if (same_name(k, name)) out.emplace_back(v);
  return out;
}

// One connection: plain TCP or TLS over TCP, with what was read past the
// last answer.
struct Conn {
  // The pool's key: a parked connection serves only requests whose URL yields the same origin
  // string.
  std::string origin;
  // Once connect() has succeeded, exactly one of plain and tls is set: the handshake path moves
  // the TCP stream into tls and resets plain.
  std::unique_ptr<beast::tcp_stream> plain;
  std::unique_ptr<beast::ssl_stream<beast::tcp_stream>> tls;
  beast::flat_buffer buffer;
  // Set by park() and meaningful only while the connection is in the idle list.
  std::chrono::steady_clock::time_point idle_since{};

  beast::tcp_stream& tcp_layer() { return tls ? beast::get_lowest_layer(*tls) : *plain; }
};

struct HttpClient::Impl {
  ClientSettings settings;
  // The hint of 1 matches the single thread that runs this context. Everything below that changes
  // during requests relies on that thread instead of a lock, so new code must post here before it
  // touches idle or the sweep.
  asio::io_context ioc{1};
  asio::executor_work_guard<asio::io_context::executor_type> work{ioc.get_executor()};
  asio::ssl::context tls_ctx{asio::ssl::context::tls_client};
  // Holds only connections without a request. One in use is owned by its running coroutine, so two
  // requests can't share it.
  std::list<std::unique_ptr<Conn>> idle;
  asio::steady_timer sweep{ioc};
  bool sweep_armed = false;
  OsThread thread;

  explicit Impl(ClientSettings s) : settings(std::move(s)) {}

  Status configure_tls() { return configure_client_tls(tls_ctx.native_handle()); }

  // Whether a parked connection is still open and holds nothing unread.
  static bool still_open(Conn& c) {
    // Bytes left over from the last answer would be parsed as the start of the next one.
    if (c.buffer.size() != 0) return false;
    const int fd = c.tcp_layer().socket().native_handle();
    char byte;
    // Peeks without waiting or consuming. 0 means the peer closed and 1 means unrequested bytes
    // are waiting; both rule out reuse. Only "nothing to read yet" shows a quiet, open connection.
    const ssize_t n = ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
  }

  std::unique_ptr<Conn> take_idle(const std::string& origin) {
    const auto now = std::chrono::steady_clock::now();
    for (auto it = idle.begin(); it != idle.end();) {
      if ((*it)->origin != origin) {
        ++it;
        continue;
      }
      // Taken out of the list before it is judged, so a stale connection is closed when c goes out
      // of scope and the search moves on to the next one of this origin.
      std::unique_ptr<Conn> c = std::move(*it);
      it = idle.erase(it);
      if (now - c->idle_since < settings.idle_timeout && still_open(*c)) return c;
      // closed by the server, or idle too long: dropped here
    }
    return nullptr;
  }

  void park(std::unique_ptr<Conn> c) {
    c->idle_since = std::chrono::steady_clock::now();
    // Lifts the deadline of the finished request, which must not carry over to the time in the
    // pool. The next request sets its own.
    c->tcp_layer().expires_never();
    idle.push_back(std::move(c));
    arm_sweep();
  }

  // Keeps at most one wait pending, set for the connection that has been idle longest. With the 90
  // s default and connections parked at 0 s and 30 s, it fires at 90 s, drops the first and
  // re-arms for 120 s. If the first was taken meanwhile, the firing removes nothing and re-arms in
  // the same way. An empty list ends the cycle until the next park().
  void arm_sweep() {
    if (sweep_armed || idle.empty()) return;
    auto first = idle.front()->idle_since;
    for (const auto& c : idle) first = std::min(first, c->idle_since);
    sweep_armed = true;
    sweep.expires_at(first + settings.idle_timeout);
    sweep.async_wait([this](const boost::system::error_code&) {
      sweep_armed = false;
      const auto now = std::chrono::steady_clock::now();
      idle.remove_if([&](const auto& c) { return now - c->idle_since >= settings.idle_timeout; });
      arm_sweep();
    });
  }

  // With the default settings a silent peer is given up after about 60 s: 15 s of idling, then
  // three probes 15 s apart. Results are not checked, so a refused option doesn't fail the
  // connection.
  void set_keepalive(tcp::socket& s) const {
    const int fd = s.native_handle();
    const int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
    // A request's last short segment goes out at once rather than wait for
    // the answer's acknowledgement (as every HTTP client does).
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &settings.keepalive_idle_s, sizeof(int));
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &settings.keepalive_interval_s, sizeof(int));
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &settings.keepalive_probes, sizeof(int));
  }

  // Both Beast's own expiry and the system's connection time-out count as a timeout. The URL goes
  // in its own field and stays out of the text.
  static ClientError error(std::string text, const boost::system::error_code& ec, bool connect, const std::string& url) {
    ClientError e;
    e.timeout = ec == beast::error::timeout || ec == asio::error::timed_out;
    e.connect = connect;
    e.text = ec ? fmt::format("{}: {}", text, ec.message()) : std::move(text);
    e.url = url;
    return e;
  }

  // Resolves, connects and, for a TLS URL, completes the handshake. Each failure comes back with
  // connect set, so a caller can tell that no part of its request was written.
  asio::awaitable<std::expected<std::unique_ptr<Conn>, ClientError>> connect(const RequestUrl& u, const std::string& url) {
    using Out = std::expected<std::unique_ptr<Conn>, ClientError>;
    auto ex = co_await asio::this_coro::executor;
    auto c = std::make_unique<Conn>();
    c->origin = u.origin();
    c->plain = std::make_unique<beast::tcp_stream>(ex);
    // Computed once and not renewed between steps: with 10 s allowed, a lookup that takes 4 s
    // leaves 6 s for the rest.
    const auto deadline = std::chrono::steady_clock::now() + settings.connect_timeout;
    boost::system::error_code ec;

    std::vector<tcp::endpoint> endpoints;
    // A literal address needs no lookup and gives exactly one endpoint.
    if (is_ip_literal(u.host)) {
      endpoints.emplace_back(asio::ip::make_address(u.host), u.port);
    } else {
      tcp::resolver resolver(ex);
      // The resolver isn't covered by the stream's expiry, so the lookup gets a timer of its own
      // against the same deadline.
      asio::steady_timer limit(ex);
      bool timed_out = false;
      limit.expires_at(deadline);
      limit.async_wait([&](const boost::system::error_code& wait_ec) {
        if (!wait_ec) {
          timed_out = true;
          resolver.cancel();
        }
      });
      const auto results = co_await resolver.async_resolve(u.host, std::to_string(u.port),
                                                           asio::redirect_error(asio::use_awaitable, ec));
      limit.cancel();
      // A cancelled lookup reports an aborted operation. Replacing the code here is what makes the
      // error's timeout flag true.
      if (timed_out) ec = beast::error::timeout;
      if (ec) co_return Out(std::unexpect, error("error trying to connect: dns error", ec, true, url));
      for (const auto& r : results) endpoints.push_back(r.endpoint());
    }

    c->plain->expires_at(deadline);
    // Given a list, this tries the endpoints in turn until one connects, all under the one
    // deadline.
    co_await c->plain->async_connect(endpoints, asio::redirect_error(asio::use_awaitable, ec));
    // The connect opens the socket itself, so there is no descriptor to mark before it returns.
    platform::posix::close_on_exec(c->plain->socket());
    if (ec) co_return Out(std::unexpect, error("error trying to connect: tcp connect", ec, true, url));
    set_keepalive(c->plain->socket());
    if (!u.tls) co_return Out(std::move(c));

    c->tls = std::make_unique<beast::ssl_stream<beast::tcp_stream>>(std::move(*c->plain), tls_ctx);
    // Only the moved-from shell is left here; dropping it keeps a single live stream per
    // connection.
    c->plain.reset();
    SSL* ssl = c->tls->native_handle();
    // The expected peer identity must be set before the handshake, because the chain check alone
    // would accept a valid certificate issued for another host.
    X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
    // An address is matched against the certificate's IP entries and is sent without SNI, which
    // carries host names only.
    if (is_ip_literal(u.host)) {
      X509_VERIFY_PARAM_set1_ip_asc(param, u.host.c_str());
    } else {
      // A wildcard must fill a whole label: "*.example.com" can match, "a*.example.com" can't.
      X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
      X509_VERIFY_PARAM_set1_host(param, u.host.c_str(), 0);
      SSL_set_tlsext_host_name(ssl, u.host.c_str());
    }
    co_await c->tls->async_handshake(asio::ssl::stream_base::client, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      std::string text = "error trying to connect: tls handshake";
      // The handshake's error code seldom says why a certificate was refused, so the verifier's
      // reason is added. If verification passed, the failure lies elsewhere and nothing is added.
      const long verdict = SSL_get_verify_result(ssl);
      if (verdict != X509_V_OK) text += fmt::format(" (certificate: {})", X509_verify_cert_error_string(verdict));
      co_return Out(std::unexpect, error(std::move(text), ec, true, url));
    }
    co_return Out(std::move(c));
  }

  // For failures of the body stream rather than the network, hence neither timeout nor connect is
  // set.
  static RequestFailure send_failure(std::string text, const std::string& url) {
    return RequestFailure{RequestFailure::What::Client, ClientError{std::move(text), false, false, url}};
  }

  // The head with the declared length, then the stream's pieces as they
  // come; a stream that does not match its length leaves the connection.
  template <class Stream>
  asio::awaitable<std::optional<RequestFailure>> write_streamed(Stream& stream, bhttp::request<bhttp::empty_body>& req,
                                                                BodyStream& body, std::uint64_t length,
                                                                const std::string& url) {
    boost::system::error_code ec;
    // The empty body type makes the serializer write the head alone; the pieces then follow as raw
    // bytes, with no chunk framing.
    bhttp::request_serializer<bhttp::empty_body> head{req};
    co_await bhttp::async_write_header(stream, head, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return RequestFailure{RequestFailure::What::Client, error("error sending request", ec, false, url)};
    std::uint64_t sent = 0;
    for (;;) {
      // Runs in place on the thread that serves every request of this client, so a stream should
      // return promptly.
      auto piece = body.next();
      if (!piece) co_return send_failure("error sending request: body stream: " + piece.error(), url);
      if (piece->empty()) break;
      // sent never exceeds length, so the subtraction can't wrap, whereas adding the piece's size
      // to sent might. With length 10 and 8 sent, a piece of 3 is refused before any of it is
      // written.
      if (piece->size() > length - sent)
        co_return send_failure(fmt::format("error sending request: body stream runs past its {} bytes", length), url);
      co_await asio::async_write(stream, asio::buffer(piece->data(), piece->size()),
                                 asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return RequestFailure{RequestFailure::What::Client, error("error sending request", ec, false, url)};
      sent += piece->size();
    }
    // The server would go on waiting for the missing bytes, so the exchange ends here without
    // reading an answer.
    if (sent != length)
      co_return send_failure(fmt::format("error sending request: body stream ended at {} of {} bytes", sent, length),
                             url);
    co_return std::nullopt;
  }

  template <class Stream>
  asio::awaitable<RequestOutcome> exchange(Stream& stream, Conn& c, bhttp::request<bhttp::string_body>& req,
                                           std::size_t cap, const std::string& url, bool& reusable) {
    boost::system::error_code ec;
    co_await bhttp::async_write(stream, req, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return std::unexpected(RequestFailure{RequestFailure::What::Client, error("error sending request", ec, false, url)});
    co_return co_await read_answer(stream, c, cap, url, reusable);
  }

  template <class Stream>
  asio::awaitable<RequestOutcome> exchange_streamed(Stream& stream, Conn& c, bhttp::request<bhttp::empty_body>& req,
                                                    BodyStream& body, std::uint64_t length, std::size_t cap,
                                                    const std::string& url, bool& reusable) {
    auto failed = co_await write_streamed(stream, req, body, length, url);
    if (failed) co_return std::unexpected(std::move(*failed));
    co_return co_await read_answer(stream, c, cap, url, reusable);
  }

  // Any status is a successful outcome here: a 404 or 500 comes back as an HttpAnswer, and only
  // transport, parsing or size trouble is a failure. reusable is written on success alone, so
  // callers must start it as false for failed connections to be dropped.
  template <class Stream>
  asio::awaitable<RequestOutcome> read_answer(Stream& stream, Conn& c, std::size_t cap, const std::string& url,
                                              bool& reusable) {
    boost::system::error_code ec;
    bhttp::response_parser<bhttp::string_body> parser;
    parser.header_limit(static_cast<std::uint32_t>(settings.header_cap));
    // Applies to a declared Content-Length as well as to the bytes that actually arrive, so an
    // oversized answer can be refused before its body is read.
    parser.body_limit(cap);
    // Beast reads as much as the buffer has room for, 512 bytes at least:
    // room for 64 KiB keeps a large body from taking a read call per packet.
    c.buffer.reserve(64 * 1024);
    co_await bhttp::async_read(stream, c.buffer, parser, asio::redirect_error(asio::use_awaitable, ec));
    // Kept apart from other read errors so that the caller can tell an answer that is too large
    // from a broken connection.
    if (ec == bhttp::error::body_limit) {
      RequestFailure f{RequestFailure::What::BodyCap, {}};
      f.error.url = url;
      co_return std::unexpected(std::move(f));
    }
    if (ec) co_return std::unexpected(RequestFailure{RequestFailure::What::Client, error("error reading response", ec, false, url)});

    auto msg = parser.release();
    HttpAnswer answer;
    answer.status = static_cast<std::uint16_t>(msg.result_int());
    for (const auto& field : msg) answer.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    answer.body = std::move(msg.body());
    // An answer with neither a length nor chunked coding ends when the server closes, so its
    // connection has nothing left to reuse, whatever its headers say.
    reusable = msg.keep_alive() && !msg.need_eof();
    co_return answer;
  }

  // Runs on the client's thread and owns the request by value, since the caller may be gone before
  // it ends. A failed exchange is returned as it is, without a retry on another connection.
  asio::awaitable<RequestOutcome> run(HttpRequest r) {
    const auto u = parse_request_url(r.url);
    if (!u) {
      ClientError e{"builder error: invalid URL", false, false, r.url};
      co_return std::unexpected(RequestFailure{RequestFailure::What::Client, std::move(e)});
    }
    std::unique_ptr<Conn> c = take_idle(u->origin());
    if (!c) {
      auto opened = co_await connect(*u, r.url);
      if (!opened) co_return std::unexpected(RequestFailure{RequestFailure::What::Client, std::move(opened.error())});
      c = std::move(*opened);
    }

    // The stream takes precedence: if both are given, body is ignored.
    if (r.body_stream) co_return co_await run_streamed(std::move(r), *u, std::move(c));
    bhttp::request<bhttp::string_body> req{verb_of(r.method), u->target, 11};
    set_head(req, r, *u);
    if (r.body) {
      req.body() = std::move(*r.body);
      // Sets Content-Length from the body's size.
      req.prepare_payload();
    } else if (r.method == Method::Post || r.method == Method::Put) {
      // A POST or PUT without a body declares a length of zero, so the server doesn't have to
      // guess; GET and DELETE send no length.
      req.content_length(0);
    }
    req.keep_alive(true);

    // The clock starts once a connection is ready and covers the write and the read together. With
    // the defaults a request on a new connection can take up to 10 s plus 30 s.
    c->tcp_layer().expires_after(r.total_timeout.value_or(settings.total_timeout));
    bool reusable = false;
    RequestOutcome out;
    if (c->tls) {
      out = co_await exchange(*c->tls, *c, req, r.body_cap, r.url, reusable);
    } else {
      out = co_await exchange(*c->plain, *c, req, r.body_cap, r.url, reusable);
    }
    // In every other case c is destroyed with this coroutine, which closes the connection.
    if (out && reusable) park(std::move(c));
    co_return out;
  }

  template <class Body>
  void set_head(bhttp::request<Body>& req, const HttpRequest& r, const RequestUrl& u) {
    // Only an IPv6 literal contains a colon, and Host needs it in brackets. Over TLS, "::1" on
    // port 8443 becomes "[::1]:8443", while "example.com" on port 443 stays bare.
    const std::string host = u.host.find(':') != std::string::npos ? "[" + u.host + "]" : u.host;
    const bool default_port = u.port == (u.tls ? 443 : 80);
    req.set(bhttp::field::host, default_port ? host : fmt::format("{}:{}", host, u.port));
    for (const auto& [name, value] : settings.default_headers) {
      bool overridden = false;
      // Compared without regard to case, so a caller's "accept" replaces the default "Accept"
      // instead of being sent beside it.
      for (const auto& h : r.headers) overridden = overridden || same_name(h.first, name);
      if (!overridden) req.insert(name, value);
    }
    // insert, unlike set, keeps repeated names, so a caller may send several values of one header.
    for (const auto& [name, value] : r.headers) req.insert(name, value);
  }

  // The counterpart of run() for a streamed body. The arguments are taken by value so that this
  // coroutine's frame keeps the stream and the connection alive across its suspensions.
  asio::awaitable<RequestOutcome> run_streamed(HttpRequest r, RequestUrl u, std::unique_ptr<Conn> c) {
    bhttp::request<bhttp::empty_body> req{verb_of(r.method), u.target, 11};
    set_head(req, r, u);
    req.content_length(r.body_length);
    req.keep_alive(true);
    c->tcp_layer().expires_after(r.total_timeout.value_or(settings.total_timeout));
    bool reusable = false;
    RequestOutcome out;
    if (c->tls) {
      out = co_await exchange_streamed(*c->tls, *c, req, *r.body_stream, r.body_length, r.body_cap, r.url, reusable);
    } else {
      out = co_await exchange_streamed(*c->plain, *c, req, *r.body_stream, r.body_length, r.body_cap, r.url, reusable);
    }
    if (out && reusable) park(std::move(c));
    co_return out;
  }
};

namespace {

// Hands out everything at the first pull and the empty end piece from then on. It doesn't rewind,
// so each request needs a new one; an empty string ends at once and matches a declared length of
// 0.
class BytesBody final : public BodyStream {
 public:
  explicit BytesBody(std::string bytes) : bytes_(std::move(bytes)) {}
  std::expected<std::span<const std::uint8_t>, std::string> next() override {
    if (done_) return std::span<const std::uint8_t>{};
    done_ = true;
    return std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(bytes_.data()), bytes_.size());
  }

 private:
  std::string bytes_;
  bool done_ = false;
};

}  // namespace

std::shared_ptr<BodyStream> bytes_body(std::string bytes) { return std::make_shared<BytesBody>(std::move(bytes)); }

// TLS is configured before the thread starts, so no request can meet a half-prepared context. The
// thread uses a raw pointer to Impl, which holds because Impl stays at its heap address and the
// destructor joins before freeing it.
Result<std::shared_ptr<HttpClient>> HttpClient::build(ClientSettings settings) {
  auto impl = std::make_unique<Impl>(std::move(settings));
  if (auto tls = impl->configure_tls(); !tls) return std::unexpected(tls.error());
  Impl* raw = impl.get();
  auto thread = spawn_os_thread(raw->settings.thread_name, [raw] { raw->ioc.run(); });
  if (!thread) return std::unexpected(thread.error());
  raw->thread = std::move(*thread);
  return std::shared_ptr<HttpClient>(new HttpClient(std::move(impl)));
}

HttpClient::HttpClient(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

// Stops without waiting for running requests. The thread is joined before Impl is freed;
// destroying the io_context then destroys the unfinished coroutines and their tickets, which
// answer "request aborted".
HttpClient::~HttpClient() {
  impl_->work.reset();
  impl_->ioc.stop();
  if (impl_->thread.joinable()) impl_->thread.join();
}

const ClientSettings& HttpClient::settings() const { return impl_->settings; }

// Blocks until the client's thread has answered, so it must not be called on that thread, for
// instance from after_handoff: it would wait for itself.
std::size_t HttpClient::idle_connections() {
  std::promise<std::size_t> count;
  auto f = count.get_future();
  asio::post(impl_->ioc, [this, &count] { count.set_value(impl_->idle.size()); });
  return f.get();
}

namespace {

// What a request borrows from its caller: the handler (the caller's
// coroutine), a work guard on its executor (a strand) and its cancellation
// slot. It goes back whole with the answer, so that the caller's side drops
// it: the last handle of a strand must not be dropped on the client's thread.
struct LentBase {
  virtual ~LentBase() = default;
  // Posts `self` (this) with the answer to the caller's executor.
  virtual void send_home(std::unique_ptr<LentBase> self, RequestOutcome out) = 0;
};

// Keeps the concrete handler type behind LentBase, so one ledger can hold the requests of
// differently typed callers.
template <class Handler>
struct Lent final : LentBase {
  Lent(Handler h, asio::executor_work_guard<asio::associated_executor_t<Handler>> g, asio::cancellation_slot s)
      : handler(std::move(h)), guard(std::move(g)), slot(s) {}
  void send_home(std::unique_ptr<LentBase> self, RequestOutcome out) override {
    std::unique_ptr<Lent> me(static_cast<Lent*>(self.release()));
    auto ex = me->guard.get_executor();
    // post never runs the handler in place, so no caller code runs on the client's thread or under
    // the ledger's lock, which the sender holds.
    asio::post(ex, [lent = std::move(me), out = std::move(out)]() mutable {
      // Cleared on the caller's executor and before the handler resumes, so a later cancellation
      // no longer reaches for a request that has ended.
      if (lent->slot.is_connected()) lent->slot.clear();
      std::move(lent->handler)(std::move(out));
    });
  }
  Handler handler;
  asio::executor_work_guard<asio::associated_executor_t<Handler>> guard;
  asio::cancellation_slot slot;
};

// The requests lent from one execution context (a caller's runtime). A
// caller's runtime may end while its request is still out (a session closed
// with a heartbeat in flight; a process leaving): its context's strands and
// services go then, and the client's thread must not touch them afterwards.
// The context's end takes every lent request back and drops it there, while
// the context's services still stand; a request that ends later finds its
// entry gone. Posting home happens under the lock, so it never races that end.
struct Ledger {
  std::mutex mutex;
  bool closed = false;
  // Keys count up and are not reused, so a late ticket can't pick up another request's entry.
  std::uint64_t next = 0;
  std::unordered_map<std::uint64_t, std::unique_ptr<LentBase>> out;
};

// Asio makes one of these per execution context on first use, which gives each caller's context
// its own ledger.
class LedgerService final : public asio::execution_context::service {
 public:
  static asio::execution_context::id id;
  explicit LedgerService(asio::execution_context& ctx) : asio::execution_context::service(ctx) {}
  const std::shared_ptr<Ledger>& ledger() const { return ledger_; }

 private:
  // Called when the context is going down. Emptying the map under the lock decides the race with a
  // finishing request: either it has already posted its answer or it finds no entry.
  void shutdown() override {
    std::unordered_map<std::uint64_t, std::unique_ptr<LentBase>> taken;
    {
      std::lock_guard lock(ledger_->mutex);
      ledger_->closed = true;
      taken.swap(ledger_->out);
    }
    // Drops the callers' coroutines outside the lock: one may hold the last
    // handle of a client, whose thread may be waiting for the lock.
    taken.clear();
  }

  // Shared with the tickets, which may still have to lock it after the context and this service
  // are gone.
  std::shared_ptr<Ledger> ledger_ = std::make_shared<Ledger>();
};

asio::execution_context::id LedgerService::id;

// The client thread's claim on one lent request.
class Ticket {
 public:
  Ticket(std::shared_ptr<Ledger> ledger, std::uint64_t key) : ledger_(std::move(ledger)), key_(key) {}
  // Asio moves the completion handler about. The moved-from ticket is left without a ledger, so
  // its destructor doesn't answer for a request that is still running.
  Ticket(Ticket&& o) noexcept : ledger_(std::move(o.ledger_)), key_(o.key_) {}
  Ticket& operator=(Ticket&&) = delete;
  // A request its client dropped unanswered (the client ended) still answers.
  ~Ticket() {
    if (ledger_)
      send_home(std::unexpected(RequestFailure{RequestFailure::What::Client, {"request aborted", false, false, {}}}));
  }

  void send_home(RequestOutcome out) {
    if (!ledger_) return;
    std::lock_guard lock(ledger_->mutex);
    auto it = ledger_->out.find(key_);
    // No entry means the caller's context has ended and the answer is dropped.
    if (it != ledger_->out.end()) {
      auto lent = std::move(it->second);
      ledger_->out.erase(it);
      LentBase* raw = lent.get();
      raw->send_home(std::move(lent), std::move(out));
    }
    ledger_.reset();
  }

 private:
  std::shared_ptr<Ledger> ledger_;
  std::uint64_t key_;
};

}  // namespace

asio::awaitable<RequestOutcome> HttpClient::request(HttpRequest r) {
  // Beast writes header values as given: a line break here would split the
  // request, so it never reaches a connection.
  for (const auto& [name, value] : r.headers) {
    if (!valid_header_name(name) || !valid_header_value(value)) {
      // Names the header but never shows its value. A valid name with a bad value gives "invalid
      // HTTP header X-Id"; a bad name isn't echoed, and the text ends in the word "name".
      ClientError e{fmt::format("builder error: invalid HTTP header {}", valid_header_name(name) ? name : "name"),
                    false, false, r.url};
      co_return std::unexpected(RequestFailure{RequestFailure::What::Client, std::move(e)});
    }
  }
  Impl* impl = impl_.get();
  auto initiate = [impl, r = std::move(r)](auto handler) mutable {
    using Handler = decltype(handler);
    // Shared by the caller's slot and the completion handler, as a cancellation may be posted when
    // the request is already finishing. Emitting then finds nothing to cancel.
    auto signal = std::make_shared<asio::cancellation_signal>();
    auto slot = asio::get_associated_cancellation_slot(handler);
    if (slot.is_connected()) {
      // Cancellation arrives on the caller's thread; the request lives on
      // the client's.
      slot.assign([signal, ex = impl->ioc.get_executor()](asio::cancellation_type type) {
        asio::post(ex, [signal, type] { signal->emit(type); });
      });
    }
    // The executor, like the slot above, has to be read before the handler is moved into the
    // ledger.
    auto ex = asio::get_associated_executor(handler);
    // Taken on the caller's thread, while its context surely stands.
    auto ledger = asio::use_service<LedgerService>(asio::query(ex, asio::execution::context)).ledger();
    auto guard = asio::make_work_guard(ex);
    std::uint64_t key = 0;
    {
      std::lock_guard lock(ledger->mutex);
      key = ledger->next++;
      // Entered before the spawn below: the client's thread may finish at once, and its ticket
      // must find the entry.
      ledger->out.emplace(key, std::make_unique<Lent<Handler>>(std::move(handler), std::move(guard), slot));
    }
    asio::co_spawn(impl->ioc, impl->run(std::move(r)),
                   asio::bind_cancellation_slot(signal->slot(), [ticket = Ticket(std::move(ledger), key), signal,
                                                                 hook = impl->settings.after_handoff](
                                                                    std::exception_ptr e, RequestOutcome out) mutable {
                     // Any exception that escapes the exchange becomes an ordinary failure, so the
                     // caller receives an outcome rather than a throw.
                     if (e) {
                       ClientError err{"request aborted", false, false, {}};
                       out = std::unexpected(RequestFailure{RequestFailure::What::Client, std::move(err)});
                     }
                     ticket.send_home(std::move(out));
                     if (hook) hook();
                   }));
  };
  co_return co_await asio::async_initiate<decltype(asio::use_awaitable), void(RequestOutcome)>(std::move(initiate),
                                                                                               asio::use_awaitable);
}

}  // namespace pn::server_api
