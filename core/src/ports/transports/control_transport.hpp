#pragma once
// ControlTransport: the port through which the control plane sends one
// ControlMessage and receives the next, whatever carries the lines (a BLE
// control wire, a LAN control connection, the signalling relay, a mirror of
// several wires, or a sealing wrapper around any of them). Protocol code
// holds a transport by shared handle and asks the four queries for the few
// things that depend on the wire.

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "domain/pn_error.hpp"
#include "domain/wire/control/control_message.hpp"

namespace pn {

namespace asio = boost::asio;

// The kinds of wire a peer's control lines ride; a higher value is the
// preferred wire.
enum class ControlWireKind : std::uint8_t { Ble = 0, ServerSignal = 1, Lan = 2 };

// "Ble", "ServerSignal", "Lan", as log lines show them.
std::string_view wire_kind_name(ControlWireKind kind);

using PeerAddr = asio::ip::tcp::endpoint;

class ControlTransport {
 public:
  virtual ~ControlTransport() = default;

  // Sends one message. The caller keeps `message` alive until the returned
  // operation completes.
  virtual asio::awaitable<Status> send(const ControlMessage& message) = 0;
  // The next message; a line of an unknown kind is skipped, not returned.
  virtual asio::awaitable<Result<ControlMessage>> recv() = 0;

  // The lines ride a Bluetooth LE wire.
  virtual bool is_ble() const { return false; }
  // This transport seals the lines it carries.
  virtual bool is_sealed() const { return false; }
  // The lines ride a LAN control connection.
  virtual bool is_lan() const { return false; }
  // The peer's socket address, where the wire knows one.
  virtual std::optional<PeerAddr> peer_addr() const { return std::nullopt; }
  // Every wire still carrying the lines is a link kept past any session (a
  // Bluetooth LE link): it never closes because the peer is done, so a
  // session over it ends by its own account.
  virtual bool kept_past_session() const { return false; }
  // Stops reading those kept links: what they bring in from now on stays
  // for their own reader, and their receives end with a Transport error.
  virtual void release_kept_links() {}
  // Retires the wire: a send still running on it, even one that ignores
  // cancellation, must not deliver its line afterwards, and later calls fail.
  // A wire whose sends end with their cancellation needs nothing here.
  virtual void close() {}
  // The lines this wire has read in that no receive returned yet, in the
  // order read; later receives do not see them. A wire that is given up on
  // hands them on this way. Nothing while a receive is running on it (that
  // receive owns what was read) or when the wire buffers nothing.
  virtual std::vector<ControlMessage> take_unread() { return {}; }
};

using ControlTransportHandle = std::shared_ptr<ControlTransport>;

// A shared handle used as a transport itself: every operation forwards to
// the inner transport unchanged.
class SharedControlTransport final : public ControlTransport {
 public:
  explicit SharedControlTransport(ControlTransportHandle inner) : inner_(std::move(inner)) {}

  asio::awaitable<Status> send(const ControlMessage& message) override;
  asio::awaitable<Result<ControlMessage>> recv() override;
  bool is_ble() const override { return inner_->is_ble(); }
  bool is_sealed() const override { return inner_->is_sealed(); }
  bool is_lan() const override { return inner_->is_lan(); }
  std::optional<PeerAddr> peer_addr() const override { return inner_->peer_addr(); }
  bool kept_past_session() const override { return inner_->kept_past_session(); }
  void release_kept_links() override { inner_->release_kept_links(); }
  void close() override { inner_->close(); }
  std::vector<ControlMessage> take_unread() override { return inner_->take_unread(); }

  const ControlTransportHandle& inner() const { return inner_; }

 private:
  ControlTransportHandle inner_;
};

// One receive as an owned operation that keeps the transport alive, so a
// caller can hold it and create a new one after each completion.
asio::awaitable<Result<ControlMessage>> recv_boxed(ControlTransportHandle transport);
// One send as an owned operation; it holds its own copy of the message.
asio::awaitable<Status> send_boxed(ControlTransportHandle transport, ControlMessage message);

// What a receiving wire makes of one framed line (terminator stripped): the
// message to deliver, nothing for a line of an unknown kind (skipped with a
// debug line under `log_target`), or the Protocol failure that ends the
// receive call.
Result<std::optional<ControlMessage>> take_received_line(std::string_view line, std::string_view log_target);

}  // namespace pn
