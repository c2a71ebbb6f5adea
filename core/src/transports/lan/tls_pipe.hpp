#pragma once
// A TLS connection over one TCP socket that moves many records per socket
// call: OpenSSL seals into and opens from a BIO pair whose buffers the socket
// is read into and written from directly, in pieces of up to kTlsPipePiece
// bytes, where Asio's TLS stream moves one 16 KiB record per call. Errors are those Asio's TLS stream
// gives (eof after the peer's close alert, stream_truncated without one, the
// OpenSSL reason otherwise). One read and one write may run at once; a
// cancelled operation leaves the connection unusable but for closing.

#include <cstddef>
#include <cstdint>
#include <tuple>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream_base.hpp>

struct ssl_st;
struct bio_st;

namespace pn::transports::lan {

inline constexpr std::size_t kTlsPipePiece = 262'144;

class TlsPipe {
 public:
  using error_code = boost::system::error_code;
  using tcp = boost::asio::ip::tcp;

  TlsPipe(tcp::socket socket, boost::asio::ssl::context& ctx);
  TlsPipe(boost::asio::any_io_executor executor, boost::asio::ssl::context& ctx);
  ~TlsPipe();
  TlsPipe(const TlsPipe&) = delete;
  TlsPipe& operator=(const TlsPipe&) = delete;

  boost::asio::awaitable<std::tuple<error_code>> handshake(boost::asio::ssl::stream_base::handshake_type type);
  // Up to `into.size()` bytes: every record already in hand, reading the
  // socket only when none is.
  boost::asio::awaitable<std::tuple<error_code, std::size_t>> read_some(boost::asio::mutable_buffer into);
  // All of `bytes`, sealed a piece at a time and written a piece per call.
  boost::asio::awaitable<std::tuple<error_code, std::size_t>> write(boost::asio::const_buffer bytes);
  // The close alert; waits for the peer's unless SSL_RECEIVED_SHUTDOWN is set.
  boost::asio::awaitable<std::tuple<error_code>> shutdown();

  ssl_st* native_handle() { return ssl_; }
  tcp::socket& next_layer() { return socket_; }
  tcp::socket& lowest_layer() { return socket_; }

 private:
  boost::asio::awaitable<error_code> fill();
  boost::asio::awaitable<error_code> flush();
  error_code failure(int ssl_error, unsigned long queued) const;

  tcp::socket socket_;
  ssl_st* ssl_ = nullptr;
  bio_st* net_ = nullptr;  // the socket's end of the pair; ssl_ owns the other
};

}  // namespace pn::transports::lan
