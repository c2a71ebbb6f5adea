#pragma once
// The sealed control transport: a ControlTransport laid over a wire's
// transport once two devices share a seal state. Every message it sends
// (but the nine handshake kinds that travel in plaintext) is sealed into a
// frame carried by a "sealed" message; every message it receives must arrive
// that way, open, come from the other direction and not be a replay. A run of
// 100 inbound frames that will not open ends the connection as
// desynchronised.

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "domain/wire/envelope.hpp"
#include "ports/transports/control_transport.hpp"

namespace pn::control_seal {

inline constexpr std::string_view kLogTarget = "pn::svc::control_seal";
// Consecutive inbound drops after which the connection is given up.
inline constexpr std::uint64_t kDesyncRun = 100;

// The first 8 characters of an id for log lines, or "unknown" when empty.
std::string hex_prefix_or_unknown(std::string_view id);

class SealedControlTransport final : public ControlTransport {
 public:
  SealedControlTransport(std::string label, ControlTransportHandle inner, std::shared_ptr<SealState> seal);

  // The nine plaintext kinds go to the inner transport unchanged; any other
  // message is sealed with the next send counter and sent as a "sealed"
  // carrier. Internal "control encode: {}" or the inner transport's error.
  asio::awaitable<Status> send(const ControlMessage& message) override;
  // The next message that opened (or a plaintext kind the connection still
  // admits); drops the rest, counting them.
  asio::awaitable<Result<ControlMessage>> recv() override;
  bool is_ble() const override { return inner_->is_ble(); }
  bool is_sealed() const override { return true; }
  bool is_lan() const override { return inner_->is_lan(); }
  std::optional<PeerAddr> peer_addr() const override { return std::nullopt; }
  bool kept_past_session() const override { return inner_->kept_past_session(); }
  void release_kept_links() override { inner_->release_kept_links(); }
  void close() override { inner_->close(); }

  const std::string& label() const { return label_; }
  const std::shared_ptr<SealState>& seal() const { return seal_.state(); }
  // Consecutive inbound frames dropped since the last one that opened.
  std::uint64_t dropped_run() const { return dropped_run_.load(); }

  // Counts one dropped inbound line: logs "dropped inbound control line" with
  // the reason, and from the 100th consecutive drop on returns Protocol
  // "control-seal conn desynchronised: {} consecutive inbound frames dropped".
  Status note_dropped_frame(std::string_view reason);

 private:
  enum class Step : std::uint8_t { Deliver, Next };
  Result<Step> take_sealed(const control::SealedEnvelope& carrier, ControlMessage& out);

  std::string label_;
  ControlTransportHandle inner_;
  SealState::Use seal_;
  std::atomic<std::uint64_t> dropped_run_{0};
};

}  // namespace pn::control_seal
