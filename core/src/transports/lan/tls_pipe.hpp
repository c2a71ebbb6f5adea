#pragma once
// A TLS connection over one TCP socket that moves many records per socket
// call: OpenSSL seals into and opens from buffers of our own, which the
// socket is written from and read into directly, up to 1 MiB at a time,
// where Asio's TLS stream moves one 16 KiB record per call. A large read or
// write splits the work in two: a lane thread of the pipe opens or seals the
// records while the pipe's task moves the bytes through the socket, so the
// record crypto and the kernel's copies run on two cores. Errors are those
// Asio's TLS stream gives (eof after the peer's close alert, stream_truncated
// without one, the OpenSSL reason otherwise). Reads and writes never
// overlap; a cancelled operation leaves the connection unusable but for
// closing.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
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

// The first piece of a write, the one sealed before anything can go out.
inline constexpr std::size_t kTlsPipePiece = 262'144;

class TlsPipe {
 public:
  using error_code = boost::system::error_code;
  using tcp = boost::asio::ip::tcp;
  // Called each time a piece went out or came in: a stall watch's sign of life.
  using Progress = std::function<void()>;

  TlsPipe(tcp::socket socket, boost::asio::ssl::context& ctx);
  TlsPipe(boost::asio::any_io_executor executor, boost::asio::ssl::context& ctx);
  ~TlsPipe();
  TlsPipe(const TlsPipe&) = delete;
  TlsPipe& operator=(const TlsPipe&) = delete;

  boost::asio::awaitable<std::tuple<error_code>> handshake(boost::asio::ssl::stream_base::handshake_type type);
  // Up to `into.size()` bytes: every record already in hand, reading the
  // socket only when none is.
  boost::asio::awaitable<std::tuple<error_code, std::size_t>> read_some(boost::asio::mutable_buffer into);
  // All of `into`, or the error and what came before it.
  boost::asio::awaitable<std::tuple<error_code, std::size_t>> read(boost::asio::mutable_buffer into,
                                                                   Progress progress = {});
  // All of `bytes`, sealed a piece at a time and written a piece per call.
  boost::asio::awaitable<std::tuple<error_code, std::size_t>> write(boost::asio::const_buffer bytes,
                                                                    Progress progress = {});
  // The close alert; waits for the peer's unless SSL_RECEIVED_SHUTDOWN is set.
  boost::asio::awaitable<std::tuple<error_code>> shutdown();

  ssl_st* native_handle() { return ssl_; }
  tcp::socket& next_layer() { return socket_; }
  tcp::socket& lowest_layer() { return socket_; }

  // What the socket brought and OpenSSL has not taken yet.
  struct Chunk {
    std::unique_ptr<std::uint8_t[]> bytes;
    std::size_t pos = 0;
    std::size_t end = 0;
  };
  // Sealed bytes for the socket; what it adds is copied in, never filled first.
  struct Sealed {
    std::unique_ptr<std::uint8_t[]> bytes;
    std::size_t size = 0;
    std::size_t cap = 0;
    void reserve(std::size_t n);
    void append(const void* p, std::size_t n);
    bool empty() const { return size == 0; }
  };
  // The record work a lane thread does; one piece at a time.
  class Lane;
  // The outcome of one call into OpenSSL, with its error queue read on the
  // thread that made it.
  struct Call {
    int result = 0;
    int ssl_error = 0;
    unsigned long queued = 0;
  };

 private:
  boost::asio::awaitable<error_code> fill(Chunk& chunk);
  boost::asio::awaitable<error_code> fill();
  boost::asio::awaitable<error_code> flush(Sealed& sealed);
  error_code failure(int ssl_error, unsigned long queued) const;
  error_code end_of_stream() const;
  Chunk take_chunk();
  void take_in(Chunk chunk);
  // Seals `n` bytes into `into`.
  Call seal(const std::uint8_t* p, std::size_t n, Sealed& into);
  // Opens what is in hand into [p, p + want): the count, and the call that
  // stopped it (WANT_READ once nothing whole is left).
  std::pair<std::size_t, Call> open_in_hand(std::uint8_t* p, std::size_t want);
  std::size_t in_hand() const;

  static int bio_read(bio_st* b, char* out, int len);
  static int bio_write(bio_st* b, const char* in, int len);

  tcp::socket socket_;
  ssl_st* ssl_ = nullptr;
  // The lane's opening and this task's reading share the inbox.
  mutable std::mutex inbox_mu_;
  std::deque<Chunk> inbox_;           // in order; OpenSSL reads the front
  std::size_t in_hand_ = 0;           // bytes in the inbox
  std::vector<Chunk> spare_;          // emptied chunks, kept for the next reads
  // Sealed bytes for the socket: a ring, so that the lane can seal ahead.
  static constexpr std::size_t kRing = 3;
  Sealed out_[kRing];
  Sealed* sealing_ = &out_[0];  // where OpenSSL's output goes
  std::unique_ptr<Lane> lane_;        // started by the first large read or write
};

}  // namespace pn::transports::lan
