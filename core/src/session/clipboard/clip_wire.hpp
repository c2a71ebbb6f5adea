#pragma once
// The dialling side of a clipboard wire: targets, the opening (dial,
// "clipboard-hello", key exchange, 5 s), the push and the bounded send.

#include <array>
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>
#include <string>
#include <vector>

#include "domain/crypto/secret.hpp"
#include "domain/named_mutex.hpp"
#include "platform/clock/clock.hpp"
#include "ports/transports/control_transport.hpp"
#include "ports/unified_device_listener.hpp"
#include "services/clipboard/clip_record.hpp"

namespace pn::clipboard_sync {

inline constexpr std::chrono::milliseconds kOpenLimit{5'000};
inline constexpr std::chrono::milliseconds kSendLimit{5'000};
inline constexpr std::int64_t kWireCacheAgeMs = 30'000;
// What the LAN control channel reads as one line.
inline constexpr std::size_t kMaxLineBytes = 262'144;
inline constexpr std::uint16_t kLanControlPort = 53318;

struct LanTarget {
  std::string device_id;
  std::string addr;
};

// Same-account rows with a device id and a LAN control address, in row order.
std::vector<LanTarget> same_account_lan_targets(const std::vector<UnifiedDevice>& rows);

struct ClipWire {
  ControlTransportHandle transport;
  crypto::SecretKey32 session_key;
  std::string peer_device_id;
};

struct CachedWire {
  ClipWire wire;
  std::int64_t stored_ms = 0;  // monotonic
};
using ClipWireCache = Mutex<std::map<std::string, CachedWire>>;

// The LAN control address a peer's own clipboard connection from `remote`
// gives its row, when it changes it: only for a paired, same-account,
// friend's or server-known row that is not on the LAN now, from an address
// that is neither link-local, unique-local nor shared (100.64.0.0/10), and
// when the row's address is missing or names another IP.
std::optional<std::string> rearmed_lan_addr(const UnifiedDevice& row, const boost::asio::ip::address& remote);

// The "clipboard-update" of a clip sealed under the wire's key;
// PayloadTooLarge when its line would pass the LAN control channel's cap.
Result<ControlMessage> update_message(const crypto::SecretKey32& session_key, const clipboard::ClipRecord& clip);

// The "clipboard-fetch" of a clip: an empty body sealed for this device as
// the requester.
Result<ControlMessage> fetch_message(const crypto::SecretKey32& session_key, const std::string& clip_id,
                                     const std::string& own_device_id);

// Sends one message, or Transport "clipboard: push send timed out" after 5 s.
boost::asio::awaitable<Status> send_line(Clock& clock, const ControlTransportHandle& transport, ControlMessage message);

}  // namespace pn::clipboard_sync
