/*
 * Turns the pairing messages into single JSON lines and back, and maps modes and abort reasons to
 * their texts. Decoding parses the line once, finds its one "type" member and passes the tree to
 * read_kind for the matching struct; encoding writes "type" and then the fields from the same
 * Describe record, so both directions share one list of fields. The two routing peeks parse a line
 * on their own and report no errors, only yes or no. The link builder stands apart and shares only
 * percent_encode.
 */
#include "services/pairing/engine/messages.hpp"

#include <fmt/format.h>

#include "domain/crypto/encoding.hpp"
#include "domain/record/json_value.hpp"
#include "domain/record/json_writer.hpp"

namespace pn::pairing {

namespace {

// The order must match the alternatives of NearbyPairingMessage: message_type indexes this table
// with the variant's index, and decode_pairing_line pairs each entry with its struct by position.
constexpr std::array<std::string_view, 5> kTypes{"nearby-pair-hello", "nearby-pair-ack", "nearby-pair-eph-sig",
                                                 "nearby-pair-confirm", "nearby-pair-abort"};

// Needs the line the fault came from, since locate works out the fault's place from that text.
std::unexpected<PairingError> decode_fault(const record::Fault& fault, std::string_view line) {
  return pairing_fail(PairingError::codec(fmt::format("nearby-pairing decode: {}", record::locate(fault, line).display())));
}

template <class M>
PairingResult<NearbyPairingMessage> read_kind(const record::Value& root, std::string_view line) {
  // Starts from the struct's defaults, which a defaulted member keeps when it is absent. The
  // "type" key is passed along because the records refuse unknown members and do not list it
  // themselves.
  M out{};
  if (auto r = record::read_object(record::Describe<M>::record, root, out, "type"); !r)
    return decode_fault(r.error(), line);
  return NearbyPairingMessage(std::move(out));
}

// The "type" text of a line, when the line is one JSON object (or array)
// whose "type" is a string given once.
std::optional<std::string> peek_type(std::string_view line) {
  // The whole line is parsed, so a line with a valid "type" but broken JSON further on yields
  // nothing.
  auto parsed = record::parse(line);
  if (!parsed) return std::nullopt;
  // In an array the first item plays the part of "type", so ["quick-code-x", 1] gives
  // "quick-code-x".
  if (parsed->kind == record::Kind::Array) {
    if (parsed->items.empty() || parsed->items[0].kind != record::Kind::String) return std::nullopt;
    return parsed->items[0].text;
  }
  if (parsed->kind != record::Kind::Object) return std::nullopt;
  // Exactly one match also guarantees that find below returns a member that can be dereferenced.
  if (parsed->count("type") != 1) return std::nullopt;
  const auto* type = parsed->find("type");
  if (type->kind != record::Kind::String) return std::nullopt;
  return type->text;
}

}  // namespace

std::string_view message_type(const NearbyPairingMessage& m) { return kTypes[m.index()]; }

std::string_view mode_text(PairingMode mode) {
  switch (mode) {
    case PairingMode::Qr: return "qr";
    case PairingMode::Sas: return "sas";
    case PairingMode::QuickSend: return "quick-send";
  }
  return "qr";
}

// The match is exact and case-sensitive: "QR" is an error and does not fall back to a default.
PairingResult<PairingMode> parse_mode(std::string_view text) {
  if (text == "qr") return PairingMode::Qr;
  if (text == "sas") return PairingMode::Sas;
  if (text == "quick-send") return PairingMode::QuickSend;
  return pairing_fail(PairingError::invalid_field(fmt::format("nearby pairing: unknown mode {}", text)));
}

std::string_view abort_reason_name(PairingAbortReason reason) {
  switch (reason) {
    case PairingAbortReason::SasMismatch: return "sas-mismatch";
    case PairingAbortReason::Lockout: return "lockout";
    case PairingAbortReason::Cancel: return "cancel";
    case PairingAbortReason::Timeout: return "timeout";
    case PairingAbortReason::HandshakeFailed: return "handshake-failed";
    case PairingAbortReason::LinkLost: return "link-lost";
    case PairingAbortReason::Unknown: return "unknown";
  }
  return "unknown";
}

// Does not fail: a text it does not know becomes Unknown, so a peer may send a reason this side
// has never heard of.
PairingAbortReason parse_abort_reason(std::string_view text) {
  if (text == "sas-mismatch") return PairingAbortReason::SasMismatch;
  if (text == "lockout") return PairingAbortReason::Lockout;
  if (text == "cancel") return PairingAbortReason::Cancel;
  if (text == "timeout") return PairingAbortReason::Timeout;
  // Two wire texts share one reason, so after parsing they can no longer be told apart.
  if (text == "zero-check" || text == "bad-eph-sig") return PairingAbortReason::HandshakeFailed;
  return PairingAbortReason::Unknown;
}

// The message is built from the parsed reason's name, not from the peer's text. For example,
// "zero-check" becomes "nearby pairing peer abort: handshake-failed", while "cancel" and "timeout"
// both become a plain cancellation.
PairingError peer_abort_error(std::string_view reason_text) {
  const auto reason = parse_abort_reason(reason_text);
  if (reason == PairingAbortReason::Cancel || reason == PairingAbortReason::Timeout) return PairingError::cancelled();
  return PairingError::verification(fmt::format("nearby pairing peer abort: {}", abort_reason_name(reason)));
}

PairingResult<std::string> encode_pairing_line(const NearbyPairingMessage& message) {
  // The record writer cannot fail (ill-formed UTF-8 becomes U+FFFD).
  record::Writer w;
  w.begin_object();
  w.key("type");
  w.string(message_type(message));
  std::visit(
      [&](const auto& m) {
        using M = std::decay_t<decltype(m)>;
        // Adds the fields to the object already opened, after "type", which is why begin_object
        // and end_object stand outside the visit.
        record::write_fields(record::Describe<M>::record, w, m);
      },
      message);
  w.end_object();
  return w.take();
}

PairingResult<NearbyPairingMessage> decode_pairing_line(std::string_view line) {
  // JSON allows line breaks between tokens, so the parser alone would accept them. A break inside
  // a string is written as an escape and is not affected.
  if (line.find_first_of("\n\r") != std::string_view::npos)
    return pairing_fail(PairingError::codec("nearby-pairing line must not contain a newline"));
  auto parsed = record::parse(line);
  if (!parsed) return pairing_fail(PairingError::codec(fmt::format("nearby-pairing decode: {}", parsed.error().display())));
  const record::Value& root = *parsed;
  if (root.kind != record::Kind::Object)
    return decode_fault(record::invalid_type(root, "a nearby pairing message object").error(), line);
  const record::Member* type = nullptr;
  // Goes through all the members and does not stop at the first "type", so that a second one is
  // reported at its own position. The pointer stays valid because the parsed tree lives until the
  // function returns.
  for (const auto& m : root.members) {
    if (m.key != "type") continue;
    if (type) return decode_fault(record::duplicate_field("type", m.key_at).error(), line);
    type = &m;
  }
  if (!type) return decode_fault(record::missing_field("type", root.end_at).error(), line);
  if (type->value.kind != record::Kind::String)
    return decode_fault(record::invalid_type(type->value, "a nearby pairing kind").error(), line);
  const std::string& t = type->value.text;
  if (t == kTypes[0]) return read_kind<NearbyPairHello>(root, line);
  if (t == kTypes[1]) return read_kind<NearbyPairAck>(root, line);
  if (t == kTypes[2]) return read_kind<NearbyPairEphSig>(root, line);
  if (t == kTypes[3]) return read_kind<NearbyPairConfirm>(root, line);
  if (t == kTypes[4]) return read_kind<NearbyPairAbort>(root, line);
  // The fault lists the known kinds and points at the value of "type", not at its key.
  return decode_fault(record::unknown_variant(t, std::span<const std::string_view>(kTypes), type->value.at).error(),
                      line);
}

// Only the prefix counts: "nearby-pair-foo" gives true here, though decode_pairing_line then
// refuses it as an unknown kind.
bool is_nearby_pairing_line(std::string_view line) {
  auto type = peek_type(line);
  return type && type->size() > 11 && type->starts_with("nearby-pair-");
}

bool is_quick_code_line(std::string_view line) {
  auto type = peek_type(line);
  return type && type->size() > 10 && type->starts_with("quick-code-");
}

std::string percent_encode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  // The bytes must be unsigned: as a negative char, a byte from 0x80 up would give a negative
  // index into kHex. A space (0x20) becomes "%20", and the two UTF-8 bytes C3 A9 become "%C3%A9".
  for (unsigned char c : text) {
    const bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                      c == '.' || c == '_' || c == '~';
    if (keep) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
    }
  }
  return out;
}

std::string pairing_link(std::string_view address, std::string_view name, std::string_view device_type,
                         std::span<const std::uint8_t, 32> device_pub, std::span<const std::uint8_t, 32> tls_fp,
                         std::span<const std::uint8_t, 16> nonce) {
  // The key, fingerprint and nonce go in without percent-encoding, as the base64url alphabet holds
  // only letters, digits, "-" and "_". The three free texts may contain "&" or "=" and would break
  // the query apart if left as they are.
  return fmt::format("pn-nearby://v1/pair?dk={}&fp={}&n={}&a={}&nm={}&ty={}", encoding::base64url_encode(device_pub),
                     encoding::base64url_encode(tls_fp), encoding::base64url_encode(nonce), percent_encode(address),
                     percent_encode(name), percent_encode(device_type));
}

}  // namespace pn::pairing
