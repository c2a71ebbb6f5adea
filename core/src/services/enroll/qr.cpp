/*
 * Turns the enrollment QR text into an EnrollQrPayload and back. parse strips the prefix, splits
 * the rest on "/" and decodes the pieces from left to right, so the error names the first one that
 * fails. text joins the same four values in the same order, with endpoint_text writing the address
 * that parse_endpoint reads.
 */
#include "services/enroll/qr.hpp"

#include <optional>
#include <vector>

#include "domain/crypto/encoding.hpp"
#include "platform/net/socket_addr.hpp"
#include "services/enroll/errors.hpp"
#include "services/quick_share/link.hpp"

namespace pn::enroll {

namespace {

PnError qr_error(std::string text) { return enroll_pn(EnrollErrorKind::Qr, std::move(text)); }

}  // namespace

std::string endpoint_text(const boost::asio::ip::tcp::endpoint& ep) { return platform::net::socket_addr_text(ep); }

std::optional<boost::asio::ip::tcp::endpoint> parse_endpoint(std::string_view text) {
  auto ep = quick_share::parse_socket_addr(text);
  if (!ep) return std::nullopt;
  // A QR text is stricter: a v6 address only in brackets, a v4 one never,
  // and the port in at most five digits.
  if (text.starts_with('[') != ep->address().is_v6()) return std::nullopt;
  if (text.size() - text.rfind(':') - 1 > 5) return std::nullopt;
  return ep;
}

Result<EnrollQrPayload> EnrollQrPayload::parse(std::string_view text) {
  if (text.size() < kQrPrefix.size() || !text.starts_with(kQrPrefix)) return fail(qr_error("bad scheme"));
  std::string_view rest = text.substr(kQrPrefix.size());
  std::vector<std::string_view> pieces;
  // With no slash left, slash is npos and substr takes the whole rest. The fourth piece ends the
  // loop and itself stops at a following slash, so the vector holds one to four pieces.
  for (;;) {
    const auto slash = rest.find('/');
    pieces.push_back(rest.substr(0, slash));
    if (slash == std::string_view::npos || pieces.size() == 4) break;
    rest = rest.substr(slash + 1);
  }
  if (pieces.size() < 2) return fail(qr_error("missing address"));
  if (pieces.size() < 3) return fail(qr_error("missing e_eph_pub"));
  if (pieces.size() < 4) return fail(qr_error("missing e_device_pub"));
  EnrollQrPayload out;
  auto id = encoding::from_hex_array<16>(pieces[0]);
  if (!id) return fail(qr_error("bad enroll_id"));
  out.enroll_id = *id;
  auto addr = parse_endpoint(pieces[1]);
  if (!addr) return fail(qr_error("bad address: invalid socket address syntax"));
  out.address = *addr;
  auto eph = encoding::from_hex_array<32>(pieces[2]);
  if (!eph) return fail(qr_error("bad e_eph_pub"));
  out.e_eph_pub = *eph;
  auto dev = encoding::from_hex_array<32>(pieces[3]);
  if (!dev) return fail(qr_error("bad e_device_pub"));
  out.e_device_pub = *dev;
  return out;
}

std::string EnrollQrPayload::text() const {
  return std::string(kQrPrefix) + encoding::to_hex(enroll_id) + "/" + endpoint_text(address) + "/" +
         encoding::to_hex(e_eph_pub) + "/" + encoding::to_hex(e_device_pub);
}

}  // namespace pn::enroll
