#pragma once
// The enrollment QR text: "pn-enroll://v1/" then the enroll id, the offer's
// socket address and the offer's two public keys, "/"-separated.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include <boost/asio/ip/tcp.hpp>

#include "domain/pn_error.hpp"

namespace pn::enroll {

inline constexpr std::string_view kQrPrefix = "pn-enroll://v1/";

struct EnrollQrPayload {
  std::array<std::uint8_t, 16> enroll_id{};
  boost::asio::ip::tcp::endpoint address;
  std::array<std::uint8_t, 32> e_eph_pub{};
  std::array<std::uint8_t, 32> e_device_pub{};

  // InvalidArgument "enroll QR: {}" with the first failed check.
  static Result<EnrollQrPayload> parse(std::string_view text);
  std::string text() const;
};

// "192.168.1.20:53319", "[fe80::1]:53319".
std::string endpoint_text(const boost::asio::ip::tcp::endpoint& ep);
// The standard socket-address syntax, IPv4 or bracketed IPv6; nothing otherwise.
std::optional<boost::asio::ip::tcp::endpoint> parse_endpoint(std::string_view text);

}  // namespace pn::enroll
