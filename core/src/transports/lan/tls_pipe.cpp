#include "transports/lan/tls_pipe.hpp"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <climits>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/system/system_error.hpp>

namespace pn::transports::lan {

namespace asio = boost::asio;
using error_code = boost::system::error_code;

namespace {
// What OpenSSL may hold sealed for the socket: a whole write piece in
// records, or a handshake flight, with room to spare.
constexpr std::size_t kSealedRoom = 2 * kTlsPipePiece;
}  // namespace

TlsPipe::TlsPipe(tcp::socket socket, asio::ssl::context& ctx) : socket_(std::move(socket)) {
  ssl_ = ::SSL_new(ctx.native_handle());
  bio_st* inner = nullptr;
  // The socket's bytes are read straight into the pair's buffer and written
  // straight out of it: no copy on either side of OpenSSL.
  const bool paired = ::BIO_new_bio_pair(&inner, kSealedRoom, &net_, kTlsPipePiece) == 1;
  if (!ssl_ || !paired) {
    const error_code ec(static_cast<int>(::ERR_get_error()), asio::error::get_ssl_category());
    if (ssl_) ::SSL_free(ssl_);
    if (paired) {
      ::BIO_free(inner);
      ::BIO_free(net_);
    }
    throw boost::system::system_error(ec, "tls pipe");
  }
  ::SSL_set_bio(ssl_, inner, inner);
}

TlsPipe::TlsPipe(asio::any_io_executor executor, asio::ssl::context& ctx) : TlsPipe(tcp::socket(executor), ctx) {}

TlsPipe::~TlsPipe() {
  ::SSL_free(ssl_);
  ::BIO_free(net_);
}

error_code TlsPipe::failure(int ssl_error, unsigned long queued) const {
  if (ssl_error == SSL_ERROR_ZERO_RETURN) return asio::error::eof;
  if (queued != 0) return error_code(static_cast<int>(queued), asio::error::get_ssl_category());
  return asio::ssl::error::unspecified_system_error;
}

asio::awaitable<error_code> TlsPipe::fill() {
  char* room = nullptr;
  const int free = ::BIO_nwrite0(net_, &room);
  // OpenSSL asks for more only once it took what the pair held.
  if (free <= 0) co_return asio::ssl::error::unspecified_system_error;
  auto [ec, n] = co_await socket_.async_read_some(asio::buffer(room, static_cast<std::size_t>(free)),
                                                  asio::as_tuple(asio::use_awaitable));
  if (ec == asio::error::eof) {
    // Only a close alert makes the end of the stream a clean one.
    co_return (::SSL_get_shutdown(ssl_) & SSL_RECEIVED_SHUTDOWN) ? error_code(asio::error::eof)
                                                                 : error_code(asio::ssl::error::stream_truncated);
  }
  if (ec) co_return ec;
  ::BIO_nwrite(net_, &room, static_cast<int>(n));
  co_return error_code{};
}

asio::awaitable<error_code> TlsPipe::flush() {
  for (;;) {
    char* sealed = nullptr;
    const int n = ::BIO_nread0(net_, &sealed);
    if (n <= 0) co_return error_code{};
    auto [ec, w] = co_await asio::async_write(socket_, asio::buffer(sealed, static_cast<std::size_t>(n)),
                                              asio::as_tuple(asio::use_awaitable));
    if (ec) co_return ec;
    ::BIO_nread(net_, &sealed, n);
  }
}

asio::awaitable<std::tuple<error_code>> TlsPipe::handshake(asio::ssl::stream_base::handshake_type type) {
  if (type == asio::ssl::stream_base::client)
    ::SSL_set_connect_state(ssl_);
  else
    ::SSL_set_accept_state(ssl_);
  for (;;) {
    ::ERR_clear_error();
    const int r = ::SSL_do_handshake(ssl_);
    const int e = r == 1 ? SSL_ERROR_NONE : ::SSL_get_error(ssl_, r);
    const unsigned long queued = ::ERR_get_error();
    // What the step produced goes out first: a flight, or the alert of a
    // failed handshake.
    if (auto ec = co_await flush()) co_return std::tuple{ec};
    if (r == 1) co_return std::tuple{error_code{}};
    if (e != SSL_ERROR_WANT_READ) co_return std::tuple{failure(e, queued)};
    if (auto ec = co_await fill()) co_return std::tuple{ec};
  }
}

asio::awaitable<std::tuple<error_code, std::size_t>> TlsPipe::read_some(asio::mutable_buffer into) {
  auto* const p = static_cast<std::uint8_t*>(into.data());
  const std::size_t want = into.size();
  std::size_t got = 0;
  if (want == 0) co_return std::tuple{error_code{}, std::size_t{0}};
  for (;;) {
    ::ERR_clear_error();
    const int ask = static_cast<int>(std::min<std::size_t>(want - got, INT_MAX));
    const int r = ::SSL_read(ssl_, p + got, ask);
    if (r > 0) {
      got += static_cast<std::size_t>(r);
      if (got == want) break;
      continue;  // the next record, if one is in hand
    }
    const int e = ::SSL_get_error(ssl_, r);
    const unsigned long queued = ::ERR_get_error();
    // What was read comes first; an end or an error shows on the next read.
    if (got > 0) break;
    if (e != SSL_ERROR_WANT_READ) co_return std::tuple{failure(e, queued), std::size_t{0}};
    if (auto ec = co_await fill()) co_return std::tuple{ec, std::size_t{0}};
  }
  // Anything the reads produced (a post-handshake reply) leaves with the next
  // write: only writes touch the socket's sending side, so the two never
  // interleave on it.
  co_return std::tuple{error_code{}, got};
}

asio::awaitable<std::tuple<error_code, std::size_t>> TlsPipe::write(asio::const_buffer bytes) {
  const auto* const p = static_cast<const std::uint8_t*>(bytes.data());
  std::size_t done = 0;
  while (done < bytes.size()) {
    const std::size_t n = std::min(bytes.size() - done, kTlsPipePiece);
    ::ERR_clear_error();
    const int r = ::SSL_write(ssl_, p + done, static_cast<int>(n));
    if (r <= 0) {
      const int e = ::SSL_get_error(ssl_, r);
      const unsigned long queued = ::ERR_get_error();
      co_await flush();
      co_return std::tuple{failure(e, queued), done};
    }
    done += static_cast<std::size_t>(r);
    if (auto ec = co_await flush()) co_return std::tuple{ec, done};
  }
  co_return std::tuple{error_code{}, done};
}

asio::awaitable<std::tuple<error_code>> TlsPipe::shutdown() {
  for (;;) {
    ::ERR_clear_error();
    const int r = ::SSL_shutdown(ssl_);
    const int e = r == 1 ? SSL_ERROR_NONE : r == 0 ? SSL_ERROR_WANT_READ : ::SSL_get_error(ssl_, r);
    const unsigned long queued = ::ERR_get_error();
    if (auto ec = co_await flush()) co_return std::tuple{ec};
    if (r == 1) co_return std::tuple{error_code{}};
    if (e != SSL_ERROR_WANT_READ) co_return std::tuple{failure(e, queued)};
    if (auto ec = co_await fill()) co_return std::tuple{ec};
  }
}

}  // namespace pn::transports::lan
