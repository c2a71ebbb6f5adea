#pragma once
// The LAN control connection: ControlMessage lines over one TCP stream, one
// JSON object per line ended by 0x0A (0x0D 0x0A also read), at most
// kMaxControlLine bytes before the newline unless the connection was made
// with a longer cap (a receiver's, which must take a session's sealed hello).
// One send and one receive may run at once; sends are serialised by the
// writer lock, receives by the reader lock, so a receive cancelled mid-line
// keeps what it had read.

#include <array>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/ip/tcp.hpp>

#include "platform/async_runtime/async_mutex.hpp"
#include "ports/transports/control_transport.hpp"

namespace pn::wires::lan {

inline constexpr std::size_t kMaxControlLine = 262'144;
inline constexpr std::size_t kControlReadBuffer = 8'192;
inline constexpr std::string_view kLogTarget = "pn::wire::lan";

// Assembles one line from bytes; shared by the framed reader and the first
// line peek so both apply the same cap and checks.
class LineAssembler {
 public:
  enum class Step { More, Complete, TooLong };
  explicit LineAssembler(std::size_t cap = kMaxControlLine) : cap_(cap) {}
  // Takes one byte; Complete once a 0x0A ended the line.
  Step push(char byte);
  // The finished line (one trailing 0x0D removed); valid after Complete.
  // Protocol "control line not utf-8: {}" when it is not UTF-8.
  Result<std::string> take_line();
  bool empty() const { return line_.empty(); }
  std::size_t cap() const { return cap_; }

 private:
  std::size_t cap_;
  std::string line_;
};

// "control line exceeds {} bytes before newline" with the cap, Protocol.
PnError line_too_long(std::size_t cap = kMaxControlLine);

class LanControlConn final : public ControlTransport {
 public:
  // `first_line`, when given, is delivered by the first receive before any
  // line read from the stream; `peer_addr` is what peer_addr() reports;
  // `line_cap` bounds every line read from the stream.
  LanControlConn(boost::asio::ip::tcp::socket socket, std::optional<std::string> first_line,
                 std::optional<PeerAddr> peer_addr, std::size_t line_cap = kMaxControlLine);
  ~LanControlConn() override;

  asio::awaitable<Status> send(const ControlMessage& message) override;
  asio::awaitable<Result<ControlMessage>> recv() override;
  bool is_ble() const override { return false; }
  bool is_sealed() const override { return false; }
  bool is_lan() const override { return true; }
  std::optional<PeerAddr> peer_addr() const override { return peer_addr_; }
  // The whole lines already in the read buffer (and an undelivered first
  // line); a partial line stays.
  std::vector<ControlMessage> take_unread() override;

 private:
  // The next line, from the buffer and then the stream.
  asio::awaitable<Result<std::string>> read_line();

  const std::optional<PeerAddr> peer_addr_;
  boost::asio::ip::tcp::socket socket_;
  async_runtime::AsyncMutex reader_lock_;
  async_runtime::AsyncMutex writer_lock_;
  async_runtime::AsyncMutex pending_lock_;
  // Under reader_lock_: the read buffer and the line being assembled.
  std::array<char, kControlReadBuffer> buffer_{};
  std::size_t buffered_ = 0;
  std::size_t consumed_ = 0;
  LineAssembler line_;
  // Under pending_lock_.
  std::optional<std::string> pending_;
};

}  // namespace pn::wires::lan
