#pragma once
// The texts of a quick share: the six-digit code a window derives from its
// link's nonce and ephemeral key, the rendezvous token that code yields, the
// two quick-code lines (request and offer) and the hello's quick proof.

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "domain/pn_error.hpp"

namespace pn::quick_share {

inline constexpr std::string_view kCodeLabel = "pellun/quick-share-code/v1";
inline constexpr std::string_view kRendezvousLabel = "pellun/quick-share-rendezvous/v2";
inline constexpr std::string_view kHelloLabel = "pellun/quick-share-hello/v1";

// Six ASCII digits, leading zeros kept: HKDF-SHA256 (zero salt) of n || ek,
// the first four bytes big-endian, modulo 1,000,000.
std::string derive_numeric_code(std::span<const std::uint8_t, 16> nonce, std::span<const std::uint8_t, 32> eph_pub);
// Eight bytes of HKDF-SHA256 (zero salt) over the code's digits.
std::array<std::uint8_t, 8> rendezvous_token(std::string_view code);
// The token as the LAN beacon carries it: 16 lowercase hex characters.
std::string token_text(const std::array<std::uint8_t, 8>& token);
// Exactly six ASCII digits.
bool is_six_digits(std::string_view code);

struct QuickCodeRequest {
  std::uint32_t v = 1;
  std::string code;
};
struct QuickCodeOffer {
  std::uint32_t v = 1;
  std::string payload;
};
using QuickCodeMessage = std::variant<QuickCodeRequest, QuickCodeOffer>;

std::string encode_quick_code(const QuickCodeMessage& message);
// Protocol "quick-code decode: {}" with the reader's text.
Result<QuickCodeMessage> decode_quick_code(std::string_view line);

// HMAC-SHA256 keyed with the window nonce over label, 0, pairing id, 0,
// ephemeral key text, 0, mode.
std::array<std::uint8_t, 32> quick_proof(std::span<const std::uint8_t, 16> nonce, std::string_view pairing_id,
                                         std::string_view eph_text, std::string_view mode);

}  // namespace pn::quick_share
