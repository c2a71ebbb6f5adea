#pragma once
// The quick-share link ("pn-nearby://v1/quick?m=send&ek=..&dk=..&fp=..&n=..
// &exp=..&a=..&nm=..&ty=..") as a showing window writes it and its parser.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/ip/tcp.hpp>

#include "domain/pn_error.hpp"

namespace pn::quick_share {

inline constexpr std::string_view kQuickUriPrefix = "pn-nearby://v1/quick?";
inline constexpr std::size_t kMaxLinkBytes = 1024;
inline constexpr std::size_t kMaxLinkAddresses = 4;

struct QuickShareQr {
  std::vector<std::string> addresses;  // percent-decoded, link order
  std::string name;
  std::string device_type;
  std::array<std::uint8_t, 32> ek{};
  std::array<std::uint8_t, 32> dk{};
  std::array<std::uint8_t, 32> fp{};
  std::array<std::uint8_t, 16> n{};
  std::uint64_t exp = 0;
  std::uint8_t version = 1;
};

// The showing side's text; `address` is written once when given.
std::string write_qr(const QuickShareQr& qr);

// Protocol errors with the fixed texts ("not a pn-nearby://v1/quick? URI", ...).
Result<QuickShareQr> parse_qr(std::string_view text);

// "1.2.3.4:5" or "[fe80::1]:5" (a zone allowed: a link-local address needs one).
std::optional<boost::asio::ip::tcp::endpoint> parse_socket_addr(std::string_view text);

// Private, link-local, unique-local or loopback: the only addresses a link
// may make this device dial.
bool is_lan_address(const boost::asio::ip::address& ip);

}  // namespace pn::quick_share

namespace pn::quick_share {

// The seeker's check of a quick-code answer: an offer whose link gives the
// typed digits. Protocol for a request or a bad line or link,
// VerificationFailed when the link is for other digits.
Result<QuickShareQr> verify_offer(std::string_view line, std::string_view typed_code);

}  // namespace pn::quick_share
