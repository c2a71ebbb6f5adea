/*
 * Writes quick-share links, parses them back, and checks that a link received in answer to a typed
 * code really belongs to that code. The parser first bounds the size and checks scheme and
 * version, then splits the query into raw optional strings, and only after that decodes the
 * required fields, so key order in the link does not matter. verify_offer chains the line decoder,
 * this parser and the digit derivation, stopping at the first error. The expiry is read as a
 * number but not compared with a clock here.
 */
#include "services/quick_share/link.hpp"

#include <charconv>

#include <fmt/format.h>

#include "domain/crypto/encoding.hpp"
#include "platform/net/socket_addr.hpp"
#include "platform/net_bind/net_bind.hpp"
#include "services/discovery/nearby/pairing_flow.hpp"
#include "services/pairing/engine/messages.hpp"

namespace pn::quick_share {

namespace {

// Bounds how much of the link's own text is echoed in an error; a shorter text is kept whole.
std::string cut(std::string_view s, std::size_t n) { return std::string(s.substr(0, n)); }

// N fixes the exact decoded length. An absent key is reported as missing, while a key with an
// empty value counts as present and goes on to the later checks.
template <std::size_t N>
Result<std::array<std::uint8_t, N>> decode_field(std::string_view key, const std::optional<std::string>& value) {
  if (!value) return fail(ErrorKind::Protocol, "quick-share QR: missing `{}` field", key);
  if (value->find('=') != std::string::npos)
    return fail(ErrorKind::Protocol, "{}: invalid base64url (padding is not allowed)", key);
  auto bytes = encoding::base64url_decode(*value);
  if (!bytes) return fail(ErrorKind::Protocol, "{}: invalid base64url (not base64url text)", key);
  // This check also protects the copy below, which writes into an array of exactly N bytes.
  if (bytes->size() != N) return fail(ErrorKind::Protocol, "{}: expected {} bytes, got {}", key, N, bytes->size());
  std::array<std::uint8_t, N> out{};
  std::copy(bytes->begin(), bytes->end(), out.begin());
  return out;
}

}  // namespace

std::string write_qr(const QuickShareQr& qr) {
  std::string out(kQuickUriPrefix);
  out += "m=send";
  out += "&ek=" + encoding::base64url_encode(qr.ek);
  out += "&dk=" + encoding::base64url_encode(qr.dk);
  out += "&fp=" + encoding::base64url_encode(qr.fp);
  out += "&n=" + encoding::base64url_encode(qr.n);
  out += fmt::format("&exp={}", qr.exp);
  // With no address the key is left out altogether. Of several, just the first is written,
  // although parse_qr accepts up to four.
  if (!qr.addresses.empty()) out += "&a=" + pairing::percent_encode(qr.addresses.front());
  // Free text has to be escaped: a raw name such as "A&B" would end the segment after "A" and
  // leave "B" as a malformed one.
  out += "&nm=" + pairing::percent_encode(qr.name);
  out += "&ty=" + pairing::percent_encode(qr.device_type);
  return out;
}

Result<QuickShareQr> parse_qr(std::string_view text) {
  // Comes before any other work, so everything copied out of the text later is bounded too.
  if (text.size() > kMaxLinkBytes)
    return fail(ErrorKind::Protocol, "quick-share QR: payload is over 1024 bytes ({})", text.size());
  constexpr std::string_view kScheme = "pn-nearby://";
  constexpr std::string_view kPath = "/quick?";
  if (!text.starts_with(kScheme)) return fail(ErrorKind::Protocol, "not a pn-nearby://v1/quick? URI");
  const auto rest = text.substr(kScheme.size());
  const auto path = rest.find(kPath);
  if (path == std::string_view::npos) return fail(ErrorKind::Protocol, "not a pn-nearby://v1/quick? URI");
  // The version is whatever stands between the scheme and the first "/quick?", so the standard
  // prefix gives "v1".
  const auto version = rest.substr(0, path);
  {
    unsigned v = 0;
    // The empty case needs its own start, because substr(1) on an empty view throws. The skipped
    // first character is tested for 'v' below.
    const auto digits = version.substr(version.empty() ? 0 : 1);
    const auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
    // Requiring `p` to reach the end refuses trailing text: "v1x" stops at the x and fails, as do
    // "v" and "v2".
    if (!version.starts_with('v') || digits.empty() || ec != std::errc{} || p != digits.data() + digits.size() ||
        v > 255 || v != 1)
      return fail(ErrorKind::Protocol, "unsupported quick-share QR version `{}` (this build speaks v1)", cut(version, 16));
  }
  // Optionals keep an absent key apart from an empty value. A repeated key overwrites the earlier
  // value, except `a`, which collects.
  std::optional<std::string> m, n, ek, dk, fp, nm, ty, exp;
  QuickShareQr qr;
  std::string_view query = rest.substr(path + kPath.size());
  for (;;) {
    const auto amp = query.find('&');
    const auto seg = query.substr(0, amp);
    if (!seg.empty()) {
      const auto eq = seg.find('=');
      if (eq == std::string_view::npos)
        return fail(ErrorKind::Protocol, "quick-share QR: malformed query segment `{}`", cut(seg, 32));
      const auto key = seg.substr(0, eq);
      // Splits at the first '=', so later ones stay in the value, where decode_field can see and
      // refuse padding.
      std::string value(seg.substr(eq + 1));
      if (key == "a") {
        // Tested before the push, so four addresses pass and the fifth fails the whole link.
        if (qr.addresses.size() >= kMaxLinkAddresses) return fail(ErrorKind::Protocol, "quick-share QR: more than 4 addresses");
        qr.addresses.push_back(nearby::percent_decode_lossy(value));
      } else if (key == "m") {
        m = std::move(value);
      } else if (key == "n") {
        n = std::move(value);
      } else if (key == "ek") {
        ek = std::move(value);
      } else if (key == "dk") {
        dk = std::move(value);
      } else if (key == "fp") {
        fp = std::move(value);
      } else if (key == "nm") {
        nm = std::move(value);
      } else if (key == "ty") {
        ty = std::move(value);
      } else if (key == "exp") {
        // Other keys fall through and are ignored, though their segment must still contain an '='.
        exp = std::move(value);
      }
    }
    // Must come before the next substr: npos + 1 wraps to 0, and the last segment would be read
    // again forever.
    if (amp == std::string_view::npos) break;
    query = query.substr(amp + 1);
  }
  if (!m) return fail(ErrorKind::Protocol, "quick-share QR: missing `m` field");
  // Checked ahead of the keys, so a link of another kind gets the advice to update and not a
  // complaint about a missing field.
  if (*m != "send")
    return fail(ErrorKind::Protocol,
                "Quick Share code from a different app version — update both devices and try again (the code says `{}`)",
                cut(*m, 24));
  auto ek_b = decode_field<32>("ek", ek);
  if (!ek_b) return std::unexpected(ek_b.error());
  auto dk_b = decode_field<32>("dk", dk);
  if (!dk_b) return std::unexpected(dk_b.error());
  auto fp_b = decode_field<32>("fp", fp);
  if (!fp_b) return std::unexpected(fp_b.error());
  auto n_b = decode_field<16>("n", n);
  if (!n_b) return std::unexpected(n_b.error());
  if (!exp) return fail(ErrorKind::Protocol, "quick-share QR: missing `exp` field");
  {
    std::uint64_t v = 0;
    const auto [p, ec] = std::from_chars(exp->data(), exp->data() + exp->size(), v);
    // For an unsigned target from_chars takes no sign or leading space, and the end check refuses
    // "12a". An empty value is reported as an invalid digit.
    if (exp->empty() || ec != std::errc{} || p != exp->data() + exp->size())
      return fail(ErrorKind::Protocol, "quick-share QR: bad `exp` ({})",
                  ec == std::errc::result_out_of_range ? "number too large to fit in target type" : "invalid digit found in string");
    qr.exp = v;
  }
  qr.ek = *ek_b;
  qr.dk = *dk_b;
  qr.fp = *fp_b;
  qr.n = *n_b;
  // Name and type are optional; when absent they stay empty strings.
  if (nm) qr.name = nearby::percent_decode_lossy(*nm);
  if (ty) qr.device_type = nearby::percent_decode_lossy(*ty);
  return qr;
}

std::optional<boost::asio::ip::tcp::endpoint> parse_socket_addr(std::string_view text) {
  return platform::net::parse_socket_addr(text, platform::net::Zones::Allowed);
}

bool is_lan_address(const boost::asio::ip::address& ip) {
  // Loopback, link-local, unique-local, private; never shared or public space.
  const auto cls = net_bind::classify_ip(ip);
  return cls == 0 || cls == 1 || cls == 2 || cls == 4;
}

}  // namespace pn::quick_share

#include "services/quick_share/code.hpp"

namespace pn::quick_share {

Result<QuickShareQr> verify_offer(std::string_view line, std::string_view typed_code) {
  auto message = decode_quick_code(line);
  if (!message) return std::unexpected(message.error());
  const auto* offer = std::get_if<QuickCodeOffer>(&*message);
  // A request is a well-formed line too, so it passes the decoder and has to be turned away here.
  if (!offer) return fail(PnError::protocol("quick-share code: the peer asked for a code instead of answering one"));
  auto qr = parse_qr(offer->payload);
  if (!qr) return std::unexpected(qr.error());
  // The digits are computed again from the link's own nonce and key. They are compared as text, so
  // "001234" and "1234" differ.
  const auto code = derive_numeric_code(qr->n, qr->ek);
  if (code.size() != typed_code.size() || code != typed_code)
    return fail(PnError::verification_failed("quick-share code: the device that answered is not showing those digits"));
  return qr;
}

}  // namespace pn::quick_share
