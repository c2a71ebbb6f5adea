/*
 * Carries control messages as newline-ended JSON lines over one TCP socket. Outgoing messages are
 * encoded and written whole under the writer lock. Incoming bytes land in a fixed buffer and pass
 * one at a time through the line assembler, whose finished lines are decoded into messages. A line
 * handed over at construction is delivered ahead of the stream. Buffer, offsets and partial line
 * are members guarded by the reader lock, so the next receive resumes where the last one stopped.
 */
#include "wires/lan/control_tcp.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "domain/record/text.hpp"

namespace pn::wires::lan {

namespace asio = boost::asio;

// The newline is tested before the cap, so a line of exactly cap bytes passes: with a cap of 4,
// "abcd" plus newline completes, while the fifth byte of "abcde" gives TooLong. A 0x0D counts
// toward the cap.
LineAssembler::Step LineAssembler::push(char byte) {
  if (byte == '\n') return Step::Complete;
  if (line_.size() >= cap_) return Step::TooLong;
  line_.push_back(byte);
  return Step::More;
}

// The buffer is emptied before the checks, so a rejected line leaves nothing behind for the next
// one. Only one 0x0D is removed: "ab\r\r" becomes "ab\r".
Result<std::string> LineAssembler::take_line() {
  std::string line = std::move(line_);
  line_.clear();
  if (!line.empty() && line.back() == '\r') line.pop_back();
  if (!record::valid_utf8(line))
    return fail(ErrorKind::Protocol, "control line not utf-8: invalid utf-8 in a line of {} bytes", line.size());
  return line;
}

PnError line_too_long(std::size_t cap) {
  return PnError(ErrorKind::Protocol, fmt::format("control line exceeds {} bytes before newline", cap));
}

// Members initialise in declaration order, so socket_ is ready before the locks take its executor;
// the parameter has been moved from by then.
LanControlConn::LanControlConn(asio::ip::tcp::socket socket, std::optional<std::string> first_line,
                               std::optional<PeerAddr> peer_addr, std::size_t line_cap)
    : peer_addr_(std::move(peer_addr)),
      socket_(std::move(socket)),
      reader_lock_(socket_.get_executor()),
      writer_lock_(socket_.get_executor()),
      pending_lock_(socket_.get_executor()),
      line_(line_cap),
      pending_(std::move(first_line)) {}

LanControlConn::~LanControlConn() {
  // The error-code overloads do not throw, which matters in a destructor: shutdown fails when the
  // peer has already gone.
  boost::system::error_code ignored;
  socket_.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
  socket_.close(ignored);
}

asio::awaitable<Status> LanControlConn::send(const ControlMessage& message) {
  auto encoded = message.to_json();
  if (!encoded) co_return fail(ErrorKind::Internal, "control encode: {}", encoded.error().message());
  // Lives in the coroutine frame, so the bytes stay valid until async_write finishes.
  std::string line = std::move(*encoded);
  line.push_back('\n');
  auto guard = co_await writer_lock_.lock();
  if (!guard) co_return fail(PnError::cancelled());
  // One write call for the whole line: nothing else lands between its bytes.
  // TCP has nothing buffered to flush afterwards.
  auto [ec, n] = co_await asio::async_write(socket_, asio::buffer(line), asio::as_tuple(asio::use_awaitable));
  if (ec) co_return fail(ErrorKind::Transport, "control send: {}", ec.message());
  co_return Status{};
}

asio::awaitable<Result<ControlMessage>> LanControlConn::recv() {
  auto guard = co_await reader_lock_.lock();
  if (!guard) co_return fail(PnError::cancelled());
  {
    // This guard ends with the block, before any wait on the stream.
    auto pending_guard = co_await pending_lock_.lock();
    if (!pending_guard) co_return fail(PnError::cancelled());
    if (pending_) {
      std::string first = std::move(*pending_);
      // Cleared before decoding, so the first line is delivered at most once even if it fails to
      // decode.
      pending_.reset();
      auto taken = take_received_line(first, kLogTarget);
      if (!taken) co_return fail(taken.error());
      // A line can decode without error and still give no message; the receive then goes on to the
      // next line.
      if (*taken) co_return std::move(**taken);
    }
  }
  for (;;) {
    auto line = co_await read_line();
    if (!line) co_return fail(line.error());
    auto taken = take_received_line(*line, kLogTarget);
    if (!taken) co_return fail(taken.error());
    if (*taken) co_return std::move(**taken);
  }
}

// Never waits: if a receive holds the reader lock, the result is empty. The first line goes before
// buffered ones to keep arrival order, and messages gathered before a bad line are still returned.
std::vector<ControlMessage> LanControlConn::take_unread() {
  std::vector<ControlMessage> lines;
  auto reader = reader_lock_.try_lock();
  if (!reader) return lines;
  const auto keep = [&](std::string_view line) {
    auto taken = take_received_line(line, kLogTarget);
    if (!taken) return false;
    if (*taken) lines.push_back(std::move(**taken));
    return true;
  };
  if (auto pending = pending_lock_.try_lock(); pending && pending_) {
    const std::string first = std::move(*pending_);
    pending_.reset();
    if (!keep(first)) return lines;
  }
  // A line that does not read ends the hand-over, as it would end a receive.
  while (consumed_ < buffered_) {
    const auto step = line_.push(buffer_[consumed_++]);
    if (step == LineAssembler::Step::TooLong) break;
    if (step != LineAssembler::Step::Complete) continue;
    auto line = line_.take_line();
    if (!line || !keep(*line)) break;
  }
  return lines;
}

asio::awaitable<Result<std::string>> LanControlConn::read_line() {
  for (;;) {
    while (consumed_ < buffered_) {
      switch (line_.push(buffer_[consumed_++])) {
        // Leaves only the switch; the loop goes on with the next buffered byte.
        case LineAssembler::Step::More: break;
        case LineAssembler::Step::Complete: co_return line_.take_line();
        case LineAssembler::Step::TooLong: co_return fail(line_too_long(line_.cap()));
      }
    }
    auto [ec, n] = co_await socket_.async_read_some(asio::buffer(buffer_), asio::as_tuple(asio::use_awaitable));
    // The buffer has been fully consumed here, so the new read may overwrite it. On failure n is 0
    // and nothing stale is parsed.
    consumed_ = 0;
    buffered_ = n;
    if (ec == asio::error::eof || (!ec && n == 0)) {
      // An empty assembler means the peer closed between lines; otherwise a partial line was cut
      // off.
      if (line_.empty()) co_return fail(ErrorKind::Transport, "control stream closed by peer");
      co_return fail(ErrorKind::Transport, "control stream closed mid-message (no newline)");
    }
    if (ec == asio::error::operation_aborted) co_return fail(PnError::cancelled());
    if (ec) co_return fail(ErrorKind::Transport, "control recv: {}", ec.message());
  }
}

}  // namespace pn::wires::lan
