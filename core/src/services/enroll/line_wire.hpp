#pragma once
// How the exchanges send and receive enrollment messages. EnrollLineWire
// is the TCP form: one message per line, a line at most 262,144 bytes.

#include <memory>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "domain/pn_error.hpp"
#include "platform/async_runtime/async_mutex.hpp"
#include "services/enroll/wire.hpp"

namespace pn::enroll {

class EnrollWire {
 public:
  virtual ~EnrollWire() = default;
  virtual boost::asio::awaitable<Status> send(EnrollWireMessage message) = 0;
  virtual boost::asio::awaitable<Result<EnrollWireMessage>> recv() = 0;
  // True when the peer has already closed its end: nothing waits on the far side.
  virtual bool peer_gone() { return false; }
};

class EnrollLineWire final : public EnrollWire {
 public:
  explicit EnrollLineWire(boost::asio::ip::tcp::socket socket)
      : socket_(std::move(socket)), read_lock_(socket_.get_executor()), write_lock_(socket_.get_executor()) {}

  // Transport "enroll send: {}" / "enroll flush: {}".
  boost::asio::awaitable<Status> send(EnrollWireMessage message) override;
  // Transport "enroll recv: {}", "enroll stream closed by peer"; Protocol
  // "enroll line too long", "enroll line not utf-8: {}", "enroll decode: {}".
  boost::asio::awaitable<Result<EnrollWireMessage>> recv() override;
  // The next line's text, undecoded.
  boost::asio::awaitable<Result<std::string>> recv_line();
  // A look without waiting; only while no receive runs.
  bool peer_gone() override;
  void close();

 private:
  boost::asio::ip::tcp::socket socket_;
  std::vector<char> buffer_ = std::vector<char>(8192);
  std::size_t begin_ = 0, end_ = 0;
  async_runtime::AsyncMutex read_lock_;
  async_runtime::AsyncMutex write_lock_;
};

bool valid_utf8(std::string_view s);

}  // namespace pn::enroll
