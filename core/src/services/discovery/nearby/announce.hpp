#pragma once
// The nearby announce: one UDP datagram holding one JSON object whose
// top-level members are a LocalSend v2 announce's, plus `nearby` and
// `pelNearby` (what this system needs to reach the device) and the optional
// recognition tokens. The account advert travels on the same port; the two
// are told apart by their member names.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace pn::nearby {

inline constexpr std::size_t kMaxAnnounceBytes = 4096;
inline constexpr std::size_t kMaxAliasBytes = 128;
inline constexpr std::size_t kMaxTypeBytes = 32;
inline constexpr std::size_t kMaxFriendTokens = 32;
inline constexpr std::uint16_t kAnnouncePort = 53317;
inline constexpr std::uint16_t kControlPort = 53318;
// The fingerprint of a dark announce.
inline constexpr std::string_view kDarkMarker = "0000000000000000000000000000000000000000000000000000000000000000";

struct PelNearbyBlock {
  std::uint32_t v = 1;
  std::string device_id;
  std::string type;
  std::string control_addr;
};

struct NearbyAdvert {
  std::string alias;
  std::string device_type;
  std::string fingerprint;
  std::string protocol = "https";
  std::uint16_t port = kAnnouncePort;
  bool announce = true;
  bool nearby = true;
  PelNearbyBlock pel;
  std::optional<std::string> identity_token;
  std::optional<std::vector<std::string>> friend_tokens;

  // Compact JSON, members in their fixed order; an absent token member (or
  // an empty token list) is left out.
  std::string to_json() const;
  // The accepted announce with its tokens cleaned, or nothing: the datagram
  // is too long, not one JSON value, an account advert, undecodable, or
  // fails a check (own fingerprint included).
  static std::optional<NearbyAdvert> read(std::span<const std::uint8_t> datagram, std::string_view own_fingerprint);
};

bool is_lower_hex(std::string_view s, std::size_t length);
// Kept only when exactly 16 lowercase hex characters.
std::optional<std::string> clean_identity_token(const std::optional<std::string>& token);
// Entries of 16 or 120 lowercase hex characters, in order, at most 32.
// A friend tag is 16 lowercase hex characters; a sealed beacon 120.
inline constexpr std::size_t kFriendTagHexChars = 16;
inline constexpr std::size_t kSealedBeaconHexChars = 120;
std::vector<std::string> clean_friend_tokens(const std::vector<std::string>& tokens);

}  // namespace pn::nearby
