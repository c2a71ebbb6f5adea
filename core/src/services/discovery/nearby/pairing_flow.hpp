#pragma once
// The nearby pairing code ("pn-nearby://v1/pair?dk=..&fp=..&n=..&a=..&nm=..&ty=..")
// and the hooks through which discovery hands a scanned code, a LAN dial and
// the addresses it learns to the pairing service, which implements them.

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/ip/tcp.hpp>

#include "domain/pn_error.hpp"

namespace pn {
class UnifiedRegistry;
}

namespace pn::nearby {

inline constexpr std::string_view kPairingUriPrefix = "pn-nearby://v1/pair?";

struct PairingQr {
  std::string a;
  std::string nm;
  std::string ty;
  std::array<std::uint8_t, 32> dk{};
  std::array<std::uint8_t, 32> fp{};
  std::array<std::uint8_t, 16> n{};
};

// Protocol errors: "not a pn-nearby://v1/pair? URI", "malformed query segment: {}",
// "missing dk field" (fp, n), "{}: invalid base64url ({})", "{}: expected {} bytes, got {}".
Result<PairingQr> parse_pairing_qr(std::string_view text);

// "%" and two hex digits become that byte; everything else is copied; then
// invalid UTF-8 becomes U+FFFD.
std::string percent_decode_lossy(std::string_view text);

// What the pairing service does for discovery. Addresses learned from an
// unauthenticated announce arrive only as candidates: the pairing service
// keeps them apart from an address a verified contact gave and dials them
// only with the peer's pin.
// The pairing records' addresses of a device, as nearby discovery and the
// LAN sighting intake read and write them.
class PairingAddrs {
 public:
  virtual ~PairingAddrs() = default;
  // An address a verified contact of the device gave.
  virtual void record_verified_addr(const std::string& device_id, const boost::asio::ip::tcp::endpoint& addr) = 0;
  // An address an announce claimed for the device.
  virtual void record_candidate_addr(const std::string& device_id, const boost::asio::ip::tcp::endpoint& addr) = 0;
  // The verified address held for the device.
  virtual std::optional<boost::asio::ip::tcp::endpoint> verified_addr(const std::string& device_id) = 0;
  // When (monotonic ms) the held address was verified; none when it was not.
  virtual std::optional<std::int64_t> verified_since_ms(const std::string& device_id) {
    (void)device_id;
    return std::nullopt;
  }
  // Forgets both kinds of the device's addresses.
  virtual void forget_addrs(const std::string& device_id) = 0;
};

class PairingFlowHooks : public PairingAddrs {
 public:
  // A new initiator session that must prove the code's key, fingerprint and
  // nonce, with its hello prepared; its pairing id (32 hex characters).
  virtual Result<std::string> begin_initiator_from_qr(const PairingQr& qr, const std::string& peer_id) = 0;
  // Starts the LAN initiator task of that session towards the address.
  virtual void spawn_lan_initiator(const boost::asio::ip::tcp::endpoint& peer, const std::string& pairing_id) = 0;
};

// Parses the code and has the pairing service make the initiator session;
// its peer id is the SHA-256 of `dk`.
Result<std::string> sender_from_qr(std::string_view text, PairingFlowHooks& hooks);

// Dials an IPv4 peer at port 53318 whatever port it came with (IPv6 as
// given); answers the pairing id.
std::string spawn_nearby_dial(PairingFlowHooks& hooks, const boost::asio::ip::tcp::endpoint& peer,
                              const std::string& pairing_id);

// The radio address to dial for a BLE visibility alias; Transport when two
// radios carried it within 5 s or it had no fresh sighting within 30 s.
// Runs with "unified devices lock" held by the caller.
Result<std::string> ble_address_for_alias(UnifiedRegistry& registry, std::string alias, std::int64_t now_ms);

}  // namespace pn::nearby
