/*
 * Turns a scanned pairing URI into an initiator session and finds where to dial a peer.
 * parse_pairing_qr splits the query, decodes the fixed-length binary fields strictly and the text
 * fields leniently, and sender_from_qr hands the result to the hooks. spawn_nearby_dial and
 * ble_address_for_alias serve the LAN and the radio route. Nothing is kept here between calls:
 * sessions live behind the hooks, sightings in the registry the caller passes in.
 */
#include "services/discovery/nearby/pairing_flow.hpp"

#include <set>

#include "domain/crypto/encoding.hpp"
#include "domain/crypto/primitives.hpp"
#include "services/discovery/engine/unified_devices/registry.hpp"

namespace pn::nearby {

namespace {

constexpr std::int64_t kRadioWindowMs = 5'000;
constexpr std::int64_t kInRangeMs = 30'000;

bool b64url_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

// Why a text is not unpadded base64url, as the decoder words it.
std::string b64url_problem(std::string_view t) {
  for (std::size_t i = 0; i < t.size(); ++i)
    if (!b64url_char(t[i])) return fmt::format("Invalid byte {}, offset {}.", static_cast<unsigned char>(t[i]), i);
  // Four symbols hold three bytes, so a single one left over carries 6 bits, too few for a byte.
  if (t.size() % 4 == 1) return "Invalid input length.";
  // What remains for a strict decoder is a last symbol with spare bits set: 32 bytes take 43
  // symbols, 258 bits, and the 2 extra bits must be zero.
  return fmt::format("Invalid last symbol {}, offset {}.", static_cast<unsigned char>(t.back()), t.size() - 1);
}

template <std::size_t N>
Result<std::array<std::uint8_t, N>> decode_field(std::string_view key, std::string_view value) {
  auto bytes = encoding::base64url_decode(value);
  if (!bytes) return fail(ErrorKind::Protocol, "{}: invalid base64url ({})", key, b64url_problem(value));
  if (bytes->size() != N) return fail(ErrorKind::Protocol, "{}: expected {} bytes, got {}", key, N, bytes->size());
  std::array<std::uint8_t, N> out{};
  std::copy(bytes->begin(), bytes->end(), out.begin());
  return out;
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Replaces each invalid UTF-8 sequence with U+FFFD (a maximal subpart each).
std::string utf8_lossy(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  const auto* s = reinterpret_cast<const unsigned char*>(in.data());
  const std::size_t n = in.size();
  std::size_t i = 0;
  while (i < n) {
    const unsigned char c = s[i];
    std::size_t len = 0;
    // Bounds for the second byte only; later bytes take the full 0x80 to 0xBF.
    unsigned char lo = 0x80, hi = 0xBF;
    if (c < 0x80) len = 1;
    else if (c >= 0xC2 && c <= 0xDF) len = 2;
    else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      // The narrowed bounds refuse overlong forms (E0, F0), surrogates (ED) and code points above
      // U+10FFFF (F4).
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
    }
    if (len == 0) {
      out += "\xEF\xBF\xBD";
      ++i;
      continue;
    }
    std::size_t j = 1;
    for (; j < len && i + j < n; ++j) {
      const unsigned char b = s[i + j];
      const unsigned char l = j == 1 ? lo : 0x80, h = j == 1 ? hi : 0xBF;
      if (b < l || b > h) break;
    }
    if (j == len) {
      out.append(in.substr(i, len));
      i += len;
    } else {
      out += "\xEF\xBF\xBD";
      // j is at least 1, so the loop advances, and the byte that broke the sequence is read again
      // as a possible lead: E2 82 41 gives one U+FFFD and then 'A'.
      i += j;
    }
  }
  return out;
}

}  // namespace

std::string percent_decode_lossy(std::string_view text) {
  std::string bytes;
  bytes.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Both digits must lie inside the text; a cut-off "%4" at the end, like "%zz", is copied as it
    // stands.
    if (text[i] == '%' && i + 2 < text.size()) {
      const int h = hex_digit(text[i + 1]), l = hex_digit(text[i + 2]);
      if (h >= 0 && l >= 0) {
        bytes.push_back(static_cast<char>(h * 16 + l));
        i += 2;
        continue;
      }
    }
    bytes.push_back(text[i]);
  }
  // Checked only after all escapes are decoded, since one character may span several, as in
  // "%C3%A9".
  return utf8_lossy(bytes);
}

Result<PairingQr> parse_pairing_qr(std::string_view text) {
  if (!text.starts_with(kPairingUriPrefix)) return fail(ErrorKind::Protocol, "not a {} URI", kPairingUriPrefix);
  // Views into `text`, not copies. An unset one means the key was absent, an empty one that it had
  // no value, and a repeated key keeps its last value.
  std::optional<std::string_view> dk, fp, n, a, nm, ty;
  std::string_view rest = text.substr(kPairingUriPrefix.size());
  while (true) {
    const auto amp = rest.find('&');
    const std::string_view seg = rest.substr(0, amp);
    if (!seg.empty()) {
      const auto eq = seg.find('=');
      if (eq == std::string_view::npos) return fail(ErrorKind::Protocol, "malformed query segment: {}", seg);
      // Split at the first '=', so a value may contain more of them; keys not listed below are
      // skipped.
      const std::string_view key = seg.substr(0, eq), value = seg.substr(eq + 1);
      if (key == "dk") dk = value;
      else if (key == "fp") fp = value;
      else if (key == "n") n = value;
      else if (key == "a") a = value;
      else if (key == "nm") nm = value;
      else if (key == "ty") ty = value;
    }
    if (amp == std::string_view::npos) break;
    rest = rest.substr(amp + 1);
  }
  if (!dk) return fail(ErrorKind::Protocol, "missing dk field");
  if (!fp) return fail(ErrorKind::Protocol, "missing fp field");
  if (!n) return fail(ErrorKind::Protocol, "missing n field");
  PairingQr qr;
  auto dkb = decode_field<32>("dk", *dk);
  if (!dkb) return fail(dkb.error());
  auto fpb = decode_field<32>("fp", *fp);
  if (!fpb) return fail(fpb.error());
  auto nb = decode_field<16>("n", *n);
  if (!nb) return fail(nb.error());
  qr.dk = *dkb;
  qr.fp = *fpb;
  qr.n = *nb;
  if (a) qr.a = percent_decode_lossy(*a);
  if (nm) qr.nm = percent_decode_lossy(*nm);
  if (ty) qr.ty = percent_decode_lossy(*ty);
  return qr;
}

Result<std::string> sender_from_qr(std::string_view text, PairingFlowHooks& hooks) {
  auto qr = parse_pairing_qr(text);
  if (!qr) return fail(qr.error());
  // Hashes the 32 decoded bytes, not their base64url text, giving 64 hex characters.
  const std::string peer_id = encoding::to_hex(crypto::sha256(qr->dk));
  return hooks.begin_initiator_from_qr(*qr, peer_id);
}

std::string spawn_nearby_dial(PairingFlowHooks& hooks, const boost::asio::ip::tcp::endpoint& peer,
                              const std::string& pairing_id) {
  auto target = peer;
  if (peer.address().is_v4()) target.port(53318);
  hooks.spawn_lan_initiator(target, pairing_id);
  return pairing_id;
}

Result<std::string> ble_address_for_alias(UnifiedRegistry& reg, std::string alias, std::int64_t now) {
  for (auto& c : alias)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  if (auto t = reg.alias_tables.find(alias); t != reg.alias_tables.end()) {
    // A radio counts up to and including 5000 ms after its sighting. With two of them the choice
    // would be a guess, so the call fails before the alias lookup below.
    std::set<std::string> radios;
    for (const auto& [addr, seen] : t->second)
      if (now - seen.second <= kRadioWindowMs) radios.insert(addr);
    if (radios.size() >= 2)
      return fail(ErrorKind::Transport,
                  "BLE device {} is being advertised by {} radios at once, so which one to pair with is not "
                  "decidable; move away from other devices, rescan and retry",
                  alias, radios.size());
  }
  if (auto k = reg.ble_aliases.find(alias); k != reg.ble_aliases.end()) {
    const auto* row = reg.get(k->second);
    const auto marks = reg.lane_marks(k->second);
    const auto& beacon = marks[static_cast<std::size_t>(PresenceLane::Beacon)];
    const bool wire = marks[static_cast<std::size_t>(PresenceLane::Wire)].up;
    // The beacon mark must be at most 30 s old unless the wire lane is up, which lifts the age
    // limit; either way the row needs an address.
    if (row != nullptr && row->ble_addr && ((beacon.since && now - *beacon.since <= kInRangeMs) || wire))
      return *row->ble_addr;
  }
  // An unknown alias, a missing row, no address and a stale beacon all end here.
  return fail(ErrorKind::Transport, "BLE device {} is not in range (no fresh sighting within {}s); rescan and retry",
              alias, kInRangeMs / 1000);
}

}  // namespace pn::nearby
