#pragma once
// The signalling server's frames: one JSON object per WebSocket message,
// tagged by `t` and versioned by `v`, and the register, challenge and proof
// exchange that registers a fresh socket.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "domain/pn_error.hpp"

namespace pn::signalling {

inline constexpr std::int64_t kFrameVersion = 1;
inline constexpr std::size_t kMaxAccountBytes = 128;
// A serialised relay `send` frame may be at most this long.
inline constexpr std::size_t kMaxSendFrame = 65'536;
inline constexpr std::string_view kRegisterLabel = "pellun/ws-register/v1";

struct DeviceState {
  std::string device_id;
  bool online = false;
  bool operator==(const DeviceState&) const = default;
};

// Every text member is empty when absent; members in write order.
struct Frame {
  std::int64_t v = kFrameVersion;
  std::string t;
  std::string device_id;
  std::string to;
  std::string from;
  std::string payload;
  std::string nonce;
  std::string sig;
  std::string code;
  std::string msg;
  std::string corr;
  std::int64_t count = 0;
  std::string item_id;
  std::vector<std::string> accounts;
  std::string account;
  bool online = false;
  std::string from_account;
  std::optional<std::vector<std::string>> online_devices;
  std::optional<std::vector<DeviceState>> devices;
  std::string offer_id;
  std::string status;

  bool operator==(const Frame&) const = default;

  // Compact JSON; `v` and `t` always, the rest only when set.
  Result<std::string> to_json() const;
  // One WebSocket message's bytes; Protocol "signal frame decode: {}", the
  // version and the account length checked after decoding.
  static Result<Frame> from_json(std::string_view bytes);
};

Frame register_frame(std::string device_id);
Frame register_proof_frame(std::string sig);
Frame relay_send_frame(std::string to, std::string payload);
Frame friend_presence_sub_frame(std::vector<std::string> accounts);

// The bytes the proof signs: the label, then the nonce; nothing between.
std::vector<std::uint8_t> register_message(std::span<const std::uint8_t> nonce);

}  // namespace pn::signalling
