#pragma once
// BLE control frames: one text line cut into frames that fit a link's frame
// budget, and the per-conn reassembly that checks them. The first frame of a
// message carries a 13-byte header (msg_id, seq 0, last, total length, CRC-32),
// every later one a 5-byte header; integers little-endian. Pure code: the
// router feeds it and decides what a finished line means.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "domain/pn_error.hpp"

namespace pn::wires::ble {

inline constexpr std::size_t kFirstHeaderBytes = 13;
inline constexpr std::size_t kLaterHeaderBytes = 5;
inline constexpr std::size_t kMaxMessageBytes = 65'536;
inline constexpr std::uint32_t kMinFrameBudget = 20;

using Frame = std::vector<std::uint8_t>;

// The zlib/Ethernet CRC-32.
std::uint32_t crc32(std::span<const std::uint8_t> bytes);
std::uint32_t crc32(std::string_view bytes);

// A link's first budget from its ATT MTU: max(min(m, 512) - 3, 20).
std::uint32_t initial_frame_budget(std::uint32_t att_mtu);
// After the peer's "mtu-adv": max(min(rx, local, 517) - 3, 20).
std::uint32_t advertised_frame_budget(std::uint32_t rx_mtu, std::uint32_t local_mtu);

// Every frame of one message, built before any is sent.
std::vector<Frame> build_frames(std::uint16_t msg_id, std::string_view line, std::uint32_t budget);

class Reassembly {
 public:
  // A complete line when this frame ended a message, nothing while more are
  // due; every refusal is Protocol. A first frame under another msg_id drops
  // the message in progress: radios never resend, so waiting for its missing
  // frames would refuse every later line on the conn.
  Result<std::optional<std::string>> feed(std::span<const std::uint8_t> frame);

  bool in_progress() const { return in_progress_; }
  bool frame_seen() const { return frame_seen_; }
  std::size_t buffered() const { return buffer_.size(); }

 private:
  void clear();

  bool in_progress_ = false;
  std::uint16_t msg_id_ = 0;
  std::uint32_t declared_len_ = 0;
  std::uint32_t declared_crc_ = 0;
  std::uint16_t next_seq_ = 0;
  std::string buffer_;
  bool frame_seen_ = false;
};

}  // namespace pn::wires::ble
