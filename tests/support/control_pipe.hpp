#pragma once
// Two in-memory control transports joined back to back, for tests of code
// that speaks over a ControlTransport. What one end sends goes through the
// real writer as one line, and the other end reads it with the real line
// reader, so unknown kinds are skipped and bad lines fail the receive as on
// a wire. Raw lines can be injected to play a misbehaving peer.

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>

#include "ports/transports/control_transport.hpp"

namespace pn::test {

class ControlPipeEnd final : public ControlTransport {
 public:
  struct Wire {
    bool ble = false;
    bool lan = false;
    bool sealed = false;
    std::optional<PeerAddr> peer;
  };

  ControlPipeEnd(asio::any_io_executor ex, Wire wire);

  asio::awaitable<Status> send(const ControlMessage& message) override;
  asio::awaitable<Result<ControlMessage>> recv() override;
  bool is_ble() const override { return wire_.ble; }
  bool is_sealed() const override { return wire_.sealed; }
  bool is_lan() const override { return wire_.lan; }
  std::optional<PeerAddr> peer_addr() const override { return wire_.peer; }

  // Puts a raw line (without terminator) in front of this end's reader.
  void inject_line(std::string line);
  // Ends the stream this end reads: its next receive fails (Transport
  // "control pipe closed") once the queued lines are read.
  void close_incoming();
  // Every line this end has sent, in order.
  std::vector<std::string> sent_lines() const;

 private:
  friend std::pair<std::shared_ptr<ControlPipeEnd>, std::shared_ptr<ControlPipeEnd>> make_control_pipe(
      asio::any_io_executor, ControlPipeEnd::Wire, ControlPipeEnd::Wire);
  using Channel = asio::experimental::concurrent_channel<void(boost::system::error_code, std::string)>;

  Wire wire_;
  Channel incoming_;
  std::weak_ptr<ControlPipeEnd> peer_;
  mutable std::mutex sent_mutex_;
  std::vector<std::string> sent_;
};

// The two ends: a's sends arrive at b and b's at a.
std::pair<std::shared_ptr<ControlPipeEnd>, std::shared_ptr<ControlPipeEnd>> make_control_pipe(
    asio::any_io_executor ex, ControlPipeEnd::Wire a = {}, ControlPipeEnd::Wire b = {});

}  // namespace pn::test
