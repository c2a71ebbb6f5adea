/*
 * Runs scripted WebSocket conversations with blocking calls, one worker thread for each
 * connection. The accept loop wraps a new socket in a Peer and starts a worker, which completes
 * the upgrade and then passes the peer to the script. The server's mutex guards the acceptor, the
 * peers and the workers; a Peer has its own for what control frames leave behind. Shutdown relies
 * on closing down the sockets first, because that is what makes blocked calls return so the
 * threads can be joined.
 */
#include "support/ws_script_server.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <list>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <fmt/format.h>

namespace pn::test {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

namespace {

class Peer final : public WsPeer {
 public:
  Peer(tcp::socket socket, std::size_t number) : ws_(std::move(socket)), number_(number) {}

  bool accept(std::atomic<std::size_t>& upgrades) {
    beast::flat_buffer buffer;
    beast::http::request<beast::http::string_body> req;
    boost::system::error_code ec;
    // The request is read here rather than by the WebSocket accept, so that its target and headers
    // can be kept and the upgrade counted.
    beast::http::read(ws_.next_layer(), buffer, req, ec);
    if (ec) return false;
    if (websocket::is_upgrade(req)) ++upgrades;
    target_ = std::string(req.target());
    for (const auto& f : req) headers_.emplace_back(std::string(f.name_string()), std::string(f.value()));
    // Beast calls this from inside read(), so pings and pongs are noticed only while the script
    // reads. The lock lets other threads ask for them meanwhile.
    ws_.control_callback([this](websocket::frame_type kind, beast::string_view payload) {
      std::lock_guard lock(mutex_);
      if (kind == websocket::frame_type::ping) ++pings_;
      if (kind == websocket::frame_type::pong) pong_ = std::string(payload);
    });
    ws_.read_message_max(8 * 1024 * 1024);
    // A request that is no valid upgrade fails here, and the script is then not run.
    ws_.accept(req, ec);
    return !ec;
  }

  const std::string& target() const override { return target_; }
  const std::vector<std::pair<std::string, std::string>>& headers() const override { return headers_; }

  std::optional<std::string> read() override {
    beast::flat_buffer buffer;
    boost::system::error_code ec;
    ws_.read(buffer, ec);
    // A close frame, a lost connection and a message above the 8 MiB limit all end as nothing.
    if (ec) return std::nullopt;
    return beast::buffers_to_string(buffer.data());
  }
  bool write(const std::string& text) override {
    boost::system::error_code ec;
    ws_.text(true);
    ws_.write(asio::buffer(text), ec);
    return !ec;
  }
  bool ping(const std::string& payload) override {
    boost::system::error_code ec;
    ws_.ping(websocket::ping_data(payload.c_str()), ec);
    return !ec;
  }
  void drop() override { shut(); }
  void shut() {
    boost::system::error_code ignored;
    // Shuts the connection down but leaves the descriptor open, since another thread may be
    // blocked reading it; that read then returns with an error.
    ws_.next_layer().shutdown(tcp::socket::shutdown_both, ignored);
  }
  std::size_t pings_received() const override {
    std::lock_guard lock(mutex_);
    return pings_;
  }
  std::optional<std::string> last_pong() const override {
    std::lock_guard lock(mutex_);
    return pong_;
  }
  std::size_t number() const override { return number_; }

 private:
  websocket::stream<tcp::socket> ws_;
  std::size_t number_;
  std::string target_;
  std::vector<std::pair<std::string, std::string>> headers_;
  mutable std::mutex mutex_;
  std::size_t pings_ = 0;
  std::optional<std::string> pong_;
};

}  // namespace

struct WsScriptServer::Impl {
  // Declared first and so destroyed last: the acceptor and the peers' sockets refer to it.
  asio::io_context ioc;
  tcp::acceptor acceptor{ioc};
  std::mutex mutex;
  // Holding the peers here keeps a connection open after its script has returned.
  std::list<std::shared_ptr<Peer>> peers;
  std::vector<std::thread> workers;
};

WsScriptServer::WsScriptServer(Script script) : script_(std::move(script)), impl_(std::make_unique<Impl>()) {
  tcp::endpoint at(asio::ip::make_address("127.0.0.1"), 0);
  impl_->acceptor.open(at.protocol());
  impl_->acceptor.bind(at);
  impl_->acceptor.listen();
  port_ = impl_->acceptor.local_endpoint().port();
  acceptor_ = std::thread([this] { accept_loop(); });
}

WsScriptServer::~WsScriptServer() {
  // Set before the listener closes, so an accept woken by the closing finds the flag already up.
  stop_ = true;
  close_listener();
  if (acceptor_.joinable()) acceptor_.join();
  std::vector<std::thread> workers;
  {
    std::lock_guard lock(impl_->mutex);
    for (auto& p : impl_->peers) p->shut();
    // Moved out so the joins happen without the lock, which a script still running may need for
    // close_listener(). The acceptor has ended, so no worker can be added.
    workers = std::move(impl_->workers);
  }
  for (auto& w : workers) w.join();
}

void WsScriptServer::close_listener() {
  std::lock_guard lock(impl_->mutex);
  // The destructor calls this again after a test has. The shutdown below wakes an accept that is
  // already blocked, which on Linux a close alone does not.
  if (!impl_->acceptor.is_open()) return;
  ::shutdown(impl_->acceptor.native_handle(), SHUT_RDWR);
  boost::system::error_code ignored;
  impl_->acceptor.close(ignored);
}

std::string WsScriptServer::url(const std::string& path) const { return fmt::format("ws://127.0.0.1:{}{}", port_, path); }

void WsScriptServer::accept_loop() {
  for (;;) {
    tcp::socket socket(impl_->ioc);
    boost::system::error_code ec;
    int fd = -1;
    {
      std::lock_guard lock(impl_->mutex);
      if (!impl_->acceptor.is_open()) return;
      // The handle is copied out so that accept can block without the lock, which close_listener()
      // needs.
      fd = impl_->acceptor.native_handle();
    }
    const int accepted = ::accept(fd, nullptr, nullptr);
    if (accepted < 0 || stop_) {
      // No socket object owns this descriptor yet, so it is closed by hand.
      if (accepted >= 0) ::close(accepted);
      return;
    }
    socket.assign(tcp::v4(), accepted, ec);
    const std::size_t number = ++connections_;
    auto peer = std::make_shared<Peer>(std::move(socket), number);
    std::lock_guard lock(impl_->mutex);
    // A stop may have come since the earlier test; leaving here starts no further worker.
    if (stop_) {
      peer->shut();
      return;
    }
    impl_->peers.push_back(peer);
    impl_->workers.emplace_back([this, peer] {
      if (peer->accept(upgrades_)) script_(*peer);
      // Counts failed upgrades as well as scripts that returned.
      ++finished_;
    });
  }
}

}  // namespace pn::test
