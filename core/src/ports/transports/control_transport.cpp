/*
 * Forwards control messages to the transport behind a shared handle, and sorts each received line
 * into a message, a skip or a failure.
 */
#include "ports/transports/control_transport.hpp"

#include "obs/log/log.hpp"

namespace pn {

std::string_view wire_kind_name(ControlWireKind kind) {
  switch (kind) {
    case ControlWireKind::Ble: return "Ble";
    case ControlWireKind::ServerSignal: return "ServerSignal";
    case ControlWireKind::Lan: return "Lan";
  }
  // Reached only by a value outside the enumerators, such as a cast 3, which is then named "Ble".
  return "Ble";
}

asio::awaitable<Status> SharedControlTransport::send(const ControlMessage& message) {
  co_return co_await inner_->send(message);
}

asio::awaitable<Result<ControlMessage>> SharedControlTransport::recv() { co_return co_await inner_->recv(); }

asio::awaitable<Result<ControlMessage>> recv_boxed(ControlTransportHandle transport) {
  co_return co_await transport->recv();
}

// send() takes a reference, so the message and handle live in this coroutine's frame until it
// completes.
asio::awaitable<Status> send_boxed(ControlTransportHandle transport, ControlMessage message) {
  co_return co_await transport->send(message);
}

Result<std::optional<ControlMessage>> take_received_line(std::string_view line, std::string_view log_target) {
  auto parsed = ControlMessage::parse_line(line);
  switch (parsed.outcome()) {
    case ParsedControlLine::Outcome::Message: return std::optional<ControlMessage>(std::move(parsed).take_message());
    case ParsedControlLine::Outcome::UnknownKind:
      log::debug(log_target, "{}", control::kSkippedUnknownKind);
      // A success holding an empty optional, distinct from an error: the caller can go on to the
      // next line.
      return std::optional<ControlMessage>();
    case ParsedControlLine::Outcome::Invalid: break;
  }
  return fail(parsed.error());
}

}  // namespace pn
