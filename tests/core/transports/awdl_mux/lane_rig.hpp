#pragma once
// Plain loopback sockets with bounded waits, and a runtime with a raw link
// end, for the lane multiplexer tests.

#include <netinet/in.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/ip/tcp.hpp>

#include "platform/async_runtime/safe_runtime.hpp"
#include "platform/clock/clock.hpp"
#include "support/link_pair.hpp"
#include "transports/awdl_mux/frame.hpp"

namespace pn::test::lanes {

using Bytes = std::vector<std::uint8_t>;

// A connected socket; closed when dropped.
class Conn {
 public:
  explicit Conn(int fd = -1) : fd_(fd) {}
  Conn(Conn&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Conn& operator=(Conn&& o) noexcept;
  ~Conn();
  bool ok() const { return fd_ >= 0; }
  void send(const std::string& s);
  void send(const Bytes& b);
  void shut_write();
  // Exactly n bytes within the limit; fewer when the peer ended or time ran out.
  std::string read(std::size_t n, std::chrono::milliseconds limit = std::chrono::seconds(5));
  // Whether the peer ends the stream (or resets it) within the limit, nothing read before.
  bool ends_within(std::chrono::milliseconds limit = std::chrono::seconds(5));

 private:
  int fd_;
};

class Listener {
 public:
  Listener();
  ~Listener();
  boost::asio::ip::tcp::endpoint endpoint() const;
  Conn accept(std::chrono::milliseconds limit = std::chrono::seconds(5));

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

// A loopback port nothing listens on.
boost::asio::ip::tcp::endpoint unused_endpoint();

// Connects from `source` (an address of 127/8) to `to`.
Conn connect_from(const std::string& source, const boost::asio::ip::tcp::endpoint& to);

struct Rig {
  explicit Rig(bool manual_clock = false);
  ~Rig();
  std::shared_ptr<ManualClock> clock;  // set with manual_clock
  std::shared_ptr<SafeRuntime> rt;
  LinkPair pair;

  void send_raw(Bytes frame);
  // The next frame the far end of `pair.a` receives, decoded; nothing within the limit or at the end.
  std::optional<awdl_mux::DecodedLaneFrame> next_frame(std::chrono::milliseconds limit = std::chrono::seconds(5));
};

Bytes open_frame(std::uint16_t lane, awdl_mux::EndpointKind kind);
Bytes data_frame(std::uint16_t lane, const std::string& body);
Bytes close_frame(std::uint16_t lane);

}  // namespace pn::test::lanes
