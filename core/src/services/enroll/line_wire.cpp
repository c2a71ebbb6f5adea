#include "services/enroll/line_wire.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>

#include "services/enroll/errors.hpp"

namespace pn::enroll {

namespace asio = boost::asio;

bool valid_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    std::size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    if (n == 0 || i + n > s.size()) return false;
    for (std::size_t k = 1; k < n; ++k)
      if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
    i += n;
  }
  return true;
}

asio::awaitable<Status> EnrollLineWire::send(EnrollWireMessage message) {
  auto line = std::make_shared<std::string>();
  line->reserve(128);
  *line = encode_message(message);
  line->push_back('\n');
  auto guard = co_await write_lock_.lock();
  if (!guard) co_return fail(enroll_pn(EnrollErrorKind::Link, "enroll send: cancelled"));
  auto [ec, n] = co_await asio::async_write(socket_, asio::buffer(*line), asio::as_tuple(asio::use_awaitable));
  (void)n;
  if (ec) co_return fail(enroll_pn(EnrollErrorKind::Link, fmt::format("enroll send: {}", ec.message())));
  co_return Status{};
}

asio::awaitable<Result<std::string>> EnrollLineWire::recv_line() {
  auto guard = co_await read_lock_.lock();
  if (!guard) co_return fail(enroll_pn(EnrollErrorKind::Link, "enroll recv: cancelled"));
  std::string line;
  for (;;) {
    if (begin_ == end_) {
      auto [ec, n] =
          co_await socket_.async_read_some(asio::buffer(buffer_), asio::as_tuple(asio::use_awaitable));
      if (ec == asio::error::eof) co_return fail(enroll_pn(EnrollErrorKind::Link, "enroll stream closed by peer"));
      if (ec) co_return fail(enroll_pn(EnrollErrorKind::Link, fmt::format("enroll recv: {}", ec.message())));
      begin_ = 0;
      end_ = n;
      continue;
    }
    const char c = buffer_[begin_++];
    if (c == '\n') {
      if (line.ends_with('\r')) line.pop_back();
      co_return line;
    }
    if (line.size() >= kMaxEnrollLine) co_return fail(enroll_pn(EnrollErrorKind::Malformed, "enroll line too long"));
    line.push_back(c);
  }
}

asio::awaitable<Result<EnrollWireMessage>> EnrollLineWire::recv() {
  auto line = co_await recv_line();
  if (!line) co_return std::unexpected(line.error());
  if (!valid_utf8(*line))
    co_return fail(enroll_pn(EnrollErrorKind::Malformed, "enroll line not utf-8: invalid utf-8 sequence"));
  co_return decode_message(*line);
}

bool EnrollLineWire::peer_gone() {
  boost::system::error_code ec;
  socket_.non_blocking(true, ec);
  if (ec) return false;
  char peeked = 0;
  const std::size_t n = socket_.receive(asio::buffer(&peeked, 1), asio::socket_base::message_peek, ec);
  boost::system::error_code restored;
  socket_.non_blocking(false, restored);
  if (n > 0 || ec == asio::error::would_block || ec == asio::error::try_again || ec == asio::error::interrupted)
    return false;
  return ec == asio::error::eof || ec.failed();
}

void EnrollLineWire::close() {
  boost::system::error_code ec;
  socket_.shutdown(asio::ip::tcp::socket::shutdown_both, ec);
  socket_.close(ec);
}

}  // namespace pn::enroll
