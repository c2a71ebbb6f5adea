/*
 * Carries pairing messages as newline-terminated lines over one TCP socket. Reads pass through
 * read_line, which serves a pushed-back line first, then buffered bytes, then the socket; recv
 * adds the UTF-8 check and decoding. Writes meet in send_text_line, whether they come from the
 * pump or from a detached sender. A detached sender's line holds a ticket in OutgoingLines until
 * its write ends, so wait_drained can wait for the lines still under way.
 */
#include "services/pairing/live/wire.hpp"

#include <algorithm>
#include <array>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>

namespace pn::pairing {

namespace asio = boost::asio;

namespace {

// Checks strictly: besides stray and missing continuation bytes it refuses overlong forms,
// surrogates and values above U+10FFFF. An empty string is valid.
bool valid_utf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    // The lead byte gives the length: 0xC3 >> 5 is 0x6, so 2 bytes; 0x80 matches no pattern, gives
    // 0 and is refused. A sequence cut off by the end of the line fails the size test that
    // follows.
    std::size_t n = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
    if (n == 0 || i + n > s.size()) return false;
    for (std::size_t k = 1; k < n; ++k)
      if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
    if (n == 2 && c < 0xC2) return false;
    if (n == 3) {
      const auto c1 = static_cast<unsigned char>(s[i + 1]);
      // E0 80 80 would spell a value that fits in fewer bytes, and ED A0 80 is the surrogate
      // U+D800.
      if ((c == 0xE0 && c1 < 0xA0) || (c == 0xED && c1 >= 0xA0)) return false;
    }
    if (n == 4) {
      const auto c1 = static_cast<unsigned char>(s[i + 1]);
      if ((c == 0xF0 && c1 < 0x90) || c > 0xF4 || (c == 0xF4 && c1 >= 0x90)) return false;
    }
    i += n;
  }
  return true;
}

class TcpLineSender final : public LineSender {
 public:
  // Queued sends run on one strand, not on the bare executor's threads.
  // The sender keeps the wire open: the runner may let it go the moment the
  // engine is verified, before the answer that verified it queues its line.
  explicit TcpLineSender(std::shared_ptr<PairingLineWire> wire, asio::any_io_executor ex)
      : wire_(std::move(wire)), ex_(asio::make_strand(std::move(ex))) {}
  void send(NearbyPairingMessage message) override {
    auto wire = wire_;
    // Taken here and not inside the task, so the line is counted by the time send returns, even if
    // its write has not started.
    std::optional<OutgoingLines::Ticket> ticket;
    if (wire->outgoing()) ticket.emplace(wire->outgoing());
    // The ticket lives in the task's frame: it is given back when the write
    // ends, or when the frame is dropped unrun with its runtime.
    asio::co_spawn(
        ex_,
        [](std::shared_ptr<PairingLineWire> w, NearbyPairingMessage m,
           std::optional<OutgoingLines::Ticket> held) -> asio::awaitable<void> {
          (void)co_await w->send(std::move(m));
          held.reset();
        }(std::move(wire), std::move(message), std::move(ticket)),
        asio::detached);
  }

 private:
  std::shared_ptr<PairingLineWire> wire_;
  asio::any_io_executor ex_;
};

}  // namespace

OutgoingLines::Ticket::Ticket(std::shared_ptr<OutgoingLines> lines) : lines_(std::move(lines)) {
  std::lock_guard l(lines_->mutex_);
  ++lines_->pending_;
}

OutgoingLines::Ticket::~Ticket() {
  // A moved-from ticket holds null, so a ticket passed along through several moves still lowers
  // the count just once.
  if (!lines_) return;
  {
    std::lock_guard l(lines_->mutex_);
    --lines_->pending_;
  }
  // Notified after the mutex is released, so a woken waiter need not block on it; lines_ keeps the
  // condition variable alive meanwhile.
  lines_->drained_.notify_all();
}

std::size_t OutgoingLines::pending() {
  std::lock_guard l(mutex_);
  return pending_;
}

bool OutgoingLines::wait_drained(std::chrono::milliseconds limit) {
  std::unique_lock l(mutex_);
  // Returns at once when nothing is pending. It blocks the calling thread, so the queued writes
  // must be able to run on another one, or the wait lasts until the limit.
  return drained_.wait_for(l, limit, [&] { return pending_ == 0; });
}

PairingLineWire::PairingLineWire(asio::ip::tcp::socket socket, std::optional<asio::ip::tcp::endpoint> peer,
                                 std::optional<std::string> pushed_back)
    : socket_(std::move(socket)),
      peer_(std::move(peer)),
      pushed_back_(std::move(pushed_back)),
      read_lock_(socket_.get_executor()),
      write_lock_(socket_.get_executor()) {}

std::shared_ptr<PairingLineWire> PairingLineWire::create(asio::ip::tcp::socket socket,
                                                         std::optional<asio::ip::tcp::endpoint> peer,
                                                         std::optional<std::string> pushed_back) {
  return std::make_shared<PairingLineWire>(std::move(socket), std::move(peer), std::move(pushed_back));
}

void PairingLineWire::close() {
  boost::system::error_code ec;
  // The error-code overloads do not throw, so closing a socket that is already closed or
  // disconnected does no harm.
  socket_.shutdown(asio::ip::tcp::socket::shutdown_both, ec);
  socket_.close(ec);
}

asio::awaitable<PairingResult<std::string>> PairingLineWire::read_line() {
  auto guard = co_await read_lock_.lock();
  if (!guard) co_return pairing_fail(PairingError::transport("nearby-pair recv: cancelled"));
  // Goes first because it was read from the socket before whatever is still in pending_.
  if (pushed_back_) {
    std::string line = std::exchange(*pushed_back_, {});
    pushed_back_.reset();
    if (line.size() > kMaxPairingLine) co_return pairing_fail(PairingError(PairingErrorKind::LineTooLong));
    co_return line;
  }
  for (;;) {
    // The buffer is searched before the socket is read, as one read can bring several lines:
    // "a\nb" yields "a" and leaves "b" for the next call.
    auto nl = std::find(pending_.begin(), pending_.end(), '\n');
    if (nl != pending_.end()) {
      std::string line(pending_.begin(), nl);
      pending_.erase(pending_.begin(), nl + 1);
      // Measured before the '\r' is removed, so 65,536 bytes followed by "\r\n" count as 65,537
      // and are refused.
      if (line.size() > kMaxPairingLine)
        co_return pairing_fail(PairingError(PairingErrorKind::LineTooLong));
      if (line.ends_with('\r')) line.pop_back();
      co_return line;
    }
    // Bounds the memory a line without an end can take: reading goes on only up to 65,536 buffered
    // bytes, so one more read brings at most 73,728.
    if (pending_.size() > kMaxPairingLine) co_return pairing_fail(PairingError(PairingErrorKind::LineTooLong));
    std::array<char, 8192> buf{};
    auto [ec, n] = co_await socket_.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
    // Bytes left in pending_ without a newline are not handed out as a last line.
    if (ec == asio::error::eof) co_return pairing_fail(PairingError::transport("nearby-pair stream closed by peer"));
    if (ec) co_return pairing_fail(PairingError::transport(fmt::format("nearby-pair recv: {}", ec.message())));
    // Stored in the member with no suspension after the read, so a receive cancelled while waiting
    // for more leaves them for the next one.
    pending_.insert(pending_.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n));
  }
}

asio::awaitable<PairingResult<NearbyPairingMessage>> PairingLineWire::recv() {
  auto line = co_await read_line();
  if (!line) co_return pairing_fail(line.error());
  if (!valid_utf8(*line)) co_return pairing_fail(PairingError::codec("nearby-pair line not utf-8: invalid byte sequence"));
  co_return decode_pairing_line(*line);
}

asio::awaitable<PairingResult<void>> PairingLineWire::send(NearbyPairingMessage message) {
  auto text = encode_pairing_line(message);
  if (!text) co_return pairing_fail(text.error());
  co_return co_await send_text_line(std::move(*text));
}

asio::awaitable<PairingResult<void>> PairingLineWire::send_text_line(std::string line) {
  auto text = std::make_shared<std::string>(std::move(line));
  text->push_back('\n');
  // async_write may need several partial writes; the lock keeps a line queued by a detached sender
  // from landing in the middle of another.
  auto guard = co_await write_lock_.lock();
  if (!guard) co_return pairing_fail(PairingError::transport("nearby-pair send: cancelled"));
  auto [ec, n] = co_await asio::async_write(socket_, asio::buffer(*text), asio::as_tuple(asio::use_awaitable));
  (void)n;
  if (ec) co_return pairing_fail(PairingError::transport(fmt::format("nearby-pair send: {}", ec.message())));
  co_return PairingResult<void>{};
}

std::shared_ptr<LineSender> PairingLineWire::detached_sender() {
  // shared_from_this needs a wire already owned by a shared_ptr, as create makes it; on any other
  // it throws.
  return std::make_shared<TcpLineSender>(shared_from_this(), socket_.get_executor());
}

}  // namespace pn::pairing
