#include "wires/signal/ws_conn.hpp"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <atomic>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <optional>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <fmt/format.h>

#include "platform/async_runtime/notify.hpp"
#include "wires/server_api/tls_trust.hpp"
#include "platform/posix/cloexec.hpp"

namespace pn::signalling {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

namespace {

// Events the pump keeps before it waits for the reader to take some.
constexpr std::size_t kInboxDepth = 16;

// The TLS settings of the account server's client: TLS 1.2 at least, the
// system store (and SSL_CERT_FILE, refused when unreadable), peer verified.
Result<std::shared_ptr<asio::ssl::context>> tls_context() {
  static std::mutex mutex;
  static std::shared_ptr<asio::ssl::context> built;
  std::lock_guard lock(mutex);
  if (built) return built;
  auto ctx = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
  if (auto configured = server_api::configure_client_tls(ctx->native_handle()); !configured)
    return std::unexpected(configured.error());
  built = ctx;
  return built;
}

std::string ec_text(std::string_view what, const boost::system::error_code& ec) {
  return fmt::format("{}: {}", what, ec.message());
}

template <class Ws>
class Conn final : public WsConn, public std::enable_shared_from_this<Conn<Ws>> {
 public:
  template <class... Args>
  Conn(asio::strand<asio::any_io_executor> strand, WsTarget target, Args&&... args)
      : strand_(strand), target_(std::move(target)), resolver_(strand), ws_(strand, std::forward<Args>(args)...) {}

  asio::awaitable<Status> open() override {
    auto self = this->shared_from_this();
    co_return co_await on_strand(self, do_open(self));
  }

  asio::awaitable<WsEvent> next() override {
    for (;;) {
      const auto ticket = arrived_.arm();
      {
        std::lock_guard lock(mutex_);
        if (!inbox_.empty()) {
          WsEvent e = std::move(inbox_.front());
          inbox_.pop_front();
          consumed_.notify_all();
          co_return e;
        }
        if (end_) co_return *end_;
      }
      if (!co_await arrived_.wait(ticket)) co_return WsEvent{WsEvent::Kind::Error, "wait cancelled"};
    }
  }

  std::optional<WsEvent> try_next() override {
    std::lock_guard lock(mutex_);
    if (!inbox_.empty()) {
      WsEvent e = std::move(inbox_.front());
      inbox_.pop_front();
      consumed_.notify_all();
      return e;
    }
    if (end_) return *end_;
    return std::nullopt;
  }

  asio::awaitable<Status> write_text(std::string text) override {
    auto self = this->shared_from_this();
    co_return co_await on_strand(self, do_write(self, std::move(text)));
  }

  asio::awaitable<Status> ping() override {
    auto self = this->shared_from_this();
    co_return co_await on_strand(self, do_ping(self));
  }

  void close() override {
    asio::post(strand_, [self = this->shared_from_this()] {
      self->closed_ = true;
      self->resolver_.cancel();
      boost::system::error_code ignored;
      beast::get_lowest_layer(self->ws_).socket().shutdown(tcp::socket::shutdown_both, ignored);
      beast::get_lowest_layer(self->ws_).socket().close(ignored);
    });
  }

 private:
  // Runs `op` on the strand. Asio's own forwarding of a caller's cancellation
  // into a spawn on another executor posts a pointer into state that the
  // finished spawn frees; so the spawn takes no cancellation, and a caller
  // that gives up closes the connection instead, which ends `op` at once.
  static asio::awaitable<Status> on_strand(std::shared_ptr<Conn> self, asio::awaitable<Status> op) {
    asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
    asio::cancellation_slot slot = state.slot();
    const bool watched = slot.is_connected();
    if (watched) slot.assign([self](asio::cancellation_type) { self->close(); });
    struct Unwatch {
      asio::cancellation_slot slot;
      bool watched;
      ~Unwatch() {
        if (watched) slot.clear();
      }
    } unwatch{slot, watched};
    co_return co_await asio::co_spawn(self->strand_, std::move(op),
                                      asio::bind_cancellation_slot(asio::cancellation_slot(), asio::use_awaitable));
  }

  void push(WsEvent e) {
    {
      std::lock_guard lock(mutex_);
      inbox_.push_back(std::move(e));
    }
    arrived_.notify_all();
  }

  void finish(WsEvent e) {
    {
      std::lock_guard lock(mutex_);
      if (!end_) end_ = std::move(e);
    }
    arrived_.notify_all();
  }

  static asio::awaitable<Status> do_open(std::shared_ptr<Conn> self) {
    boost::system::error_code ec;
    const WsTarget& t = self->target_;
    std::vector<tcp::endpoint> endpoints;
    if (server_api::is_ip_literal(t.host)) {
      endpoints.emplace_back(asio::ip::make_address(t.host), t.port);
    } else {
      auto results = co_await self->resolver_.async_resolve(t.host, std::to_string(t.port),
                                                            asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return fail(ErrorKind::Transport, ec_text("dns error", ec));
      for (const auto& r : results) endpoints.push_back(r.endpoint());
    }
    if (self->closed_) co_return fail(ErrorKind::Transport, "connection abandoned");
    auto& lowest = beast::get_lowest_layer(self->ws_);
    co_await lowest.async_connect(endpoints, asio::redirect_error(asio::use_awaitable, ec));
    platform::posix::close_on_exec(lowest.socket());
    if (ec) co_return fail(ErrorKind::Transport, ec_text("tcp connect", ec));
    lowest.expires_never();
    if constexpr (!std::is_same_v<Ws, websocket::stream<beast::tcp_stream>>) {
      SSL* ssl = self->ws_.next_layer().native_handle();
      X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
      if (server_api::is_ip_literal(t.host)) {
        X509_VERIFY_PARAM_set1_ip_asc(param, t.host.c_str());
      } else {
        X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
        X509_VERIFY_PARAM_set1_host(param, t.host.c_str(), 0);
        SSL_set_tlsext_host_name(ssl, t.host.c_str());
      }
      co_await self->ws_.next_layer().async_handshake(asio::ssl::stream_base::client,
                                                      asio::redirect_error(asio::use_awaitable, ec));
      if (ec) {
        std::string text = ec_text("tls handshake", ec);
        const long verdict = SSL_get_verify_result(ssl);
        if (verdict != X509_V_OK) text += fmt::format(" (certificate: {})", X509_verify_cert_error_string(verdict));
        co_return fail(ErrorKind::Transport, std::move(text));
      }
    }
    // Beast adds a User-Agent of its own; the upgrade carries the five
    // headers of the protocol and nothing else.
    self->ws_.set_option(websocket::stream_base::decorator(
        [](websocket::request_type& req) { req.erase(beast::http::field::user_agent); }));
    self->ws_.read_message_max(kMaxWsMessage);
    std::weak_ptr<Conn> weak = self;
    self->ws_.control_callback([weak](websocket::frame_type kind, beast::string_view payload) {
      auto conn = weak.lock();
      if (!conn) return;
      if (kind == websocket::frame_type::ping) conn->push({WsEvent::Kind::Ping, std::string(payload)});
      if (kind == websocket::frame_type::pong) conn->push({WsEvent::Kind::Pong, std::string(payload)});
    });
    co_await self->ws_.async_handshake(t.host_header(), t.target, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return fail(ErrorKind::Transport, ec_text("websocket upgrade", ec));
    if (self->closed_) co_return fail(ErrorKind::Transport, "connection abandoned");
    asio::co_spawn(self->strand_, pump(self), asio::detached);
    co_return Status{};
  }

  static asio::awaitable<void> pump(std::shared_ptr<Conn> self) {
    for (;;) {
      beast::flat_buffer buffer;
      boost::system::error_code ec;
      co_await self->ws_.async_read(buffer, asio::redirect_error(asio::use_awaitable, ec));
      if (ec == websocket::error::closed || ec == asio::error::eof) {
        self->finish({WsEvent::Kind::Closed, {}});
        co_return;
      }
      if (ec) {
        self->finish({WsEvent::Kind::Error, ec.message()});
        co_return;
      }
      self->push({WsEvent::Kind::Message, beast::buffers_to_string(buffer.data())});
      for (;;) {
        const auto ticket = self->consumed_.arm();
        {
          std::lock_guard lock(self->mutex_);
          if (self->inbox_.size() < kInboxDepth) break;
        }
        if (self->closed_) co_return;
        co_await self->consumed_.wait(ticket);
      }
    }
  }

  static asio::awaitable<Status> do_write(std::shared_ptr<Conn> self, std::string text) {
    boost::system::error_code ec;
    self->ws_.text(true);
    co_await self->ws_.async_write(asio::buffer(text), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return fail(ErrorKind::Transport, ec.message());
    co_return Status{};
  }

  static asio::awaitable<Status> do_ping(std::shared_ptr<Conn> self) {
    boost::system::error_code ec;
    co_await self->ws_.async_ping({}, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return fail(ErrorKind::Transport, ec.message());
    co_return Status{};
  }

  asio::strand<asio::any_io_executor> strand_;
  WsTarget target_;
  tcp::resolver resolver_;
  Ws ws_;
  std::atomic<bool> closed_{false};
  std::mutex mutex_;
  std::deque<WsEvent> inbox_;
  std::optional<WsEvent> end_;
  async_runtime::Notify arrived_;
  async_runtime::Notify consumed_;
};

// A connection that cannot even start (no TLS configuration): open() says why.
class Refused final : public WsConn {
 public:
  explicit Refused(PnError e) : error_(std::move(e)) {}
  asio::awaitable<Status> open() override { co_return fail(error_); }
  asio::awaitable<WsEvent> next() override { co_return WsEvent{WsEvent::Kind::Closed, {}}; }
  std::optional<WsEvent> try_next() override { return WsEvent{WsEvent::Kind::Closed, {}}; }
  asio::awaitable<Status> write_text(std::string) override { co_return fail(error_); }
  asio::awaitable<Status> ping() override { co_return fail(error_); }
  void close() override {}

 private:
  PnError error_;
};

}  // namespace

std::string WsTarget::host_header() const {
  const std::string h = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  return fmt::format("{}:{}", h, port);
}

std::shared_ptr<WsConn> make_ws_conn(asio::any_io_executor executor, WsTarget target) {
  auto strand = asio::make_strand(std::move(executor));
  if (!target.tls) return std::make_shared<Conn<websocket::stream<beast::tcp_stream>>>(strand, std::move(target));
  auto ctx = tls_context();
  if (!ctx) return std::make_shared<Refused>(ctx.error());
  using TlsWs = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;
  auto conn = std::make_shared<Conn<TlsWs>>(strand, std::move(target), **ctx);
  return conn;
}

}  // namespace pn::signalling
