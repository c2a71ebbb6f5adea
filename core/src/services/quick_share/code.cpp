/*
 * Turns quick-code messages into JSON lines and back, and derives the values that depend on a
 * window's keys and code: the digits, the rendezvous token and the hello proof. Both directions
 * use the same field table for a message type, and the order of the variant's alternatives picks
 * the kind string. Decoding parses the line, finds its kind and then hands the whole object to the
 * reader for that kind; a failure at any step becomes a protocol error with the same prefix.
 * Nothing here keeps state between calls.
 */
#include "services/quick_share/code.hpp"

#include <fmt/format.h>

#include "domain/crypto/encoding.hpp"
#include "domain/crypto/kdf.hpp"
#include "domain/crypto/numeric_code.hpp"
#include "domain/crypto/primitives.hpp"
#include "domain/record/codec.hpp"
#include "domain/record/json_value.hpp"
#include "domain/record/json_writer.hpp"

namespace pn::record {

template <>
struct Describe<quick_share::QuickCodeRequest> {
  using M = quick_share::QuickCodeRequest;
  // "type" is left out of the table because encode_quick_code writes it and decode_quick_code
  // reads it apart from the fields.
  static constexpr auto record =
      make_record<M>("QuickCodeRequest", defaulted("v", &M::v), required("code", &M::code)).refusing_unknown();
};

template <>
struct Describe<quick_share::QuickCodeOffer> {
  using M = quick_share::QuickCodeOffer;
  static constexpr auto record =
      make_record<M>("QuickCodeOffer", defaulted("v", &M::v), required("payload", &M::payload)).refusing_unknown();
};

}  // namespace pn::record

namespace pn::quick_share {

namespace {

// The order must follow the alternatives of QuickCodeMessage: encoding indexes this array with
// message.index(), and decoding ties entry 0 to the request and entry 1 to the offer.
constexpr std::array<std::string_view, 2> kKinds{"quick-code-req", "quick-code-offer"};

std::array<std::uint8_t, 32> zero_salt() { return {}; }

// The fault is located within `line`, so this must be the same text the value was parsed from.
PnError decode_error(const record::Fault& fault, std::string_view line) {
  return PnError::protocol(fmt::format("quick-code decode: {}", record::locate(fault, line).display()));
}

template <class M>
Result<QuickCodeMessage> read_kind(const record::Value& root, std::string_view line) {
  M out{};
  // Naming "type" here accounts for the one key that is in the object but not in a table that
  // refuses unknown keys.
  if (auto r = record::read_object(record::Describe<M>::record, root, out, "type"); !r)
    return std::unexpected(decode_error(r.error(), line));
  return QuickCodeMessage(std::move(out));
}

}  // namespace

std::string derive_numeric_code(std::span<const std::uint8_t, 16> nonce, std::span<const std::uint8_t, 32> eph_pub) {
  return crypto::derive_numeric_code(kCodeLabel, nonce, eph_pub).text;
}

std::array<std::uint8_t, 8> rendezvous_token(std::string_view code) {
  const auto salt = zero_salt();
  const auto prk = crypto::kdf::hkdf_extract(salt, crypto::as_bytes(code));
  // The length asked for must equal the size of `out`, since std::copy does not check the
  // destination's bounds.
  const auto okm = crypto::kdf::hkdf_expand(prk, kRendezvousLabel, 8);
  std::array<std::uint8_t, 8> out{};
  std::copy(okm.begin(), okm.end(), out.begin());
  return out;
}

std::string token_text(const std::array<std::uint8_t, 8>& token) { return encoding::to_hex(token); }

bool is_six_digits(std::string_view code) {
  if (code.size() != 6) return false;
  // Compares bytes directly, so the locale plays no part: "012345" passes, while "12345" and "12
  // 456" fail.
  for (char c : code)
    if (c < '0' || c > '9') return false;
  return true;
}

std::string encode_quick_code(const QuickCodeMessage& message) {
  record::Writer w;
  w.begin_object();
  w.key("type");
  w.string(kKinds[message.index()]);
  std::visit(
      [&](const auto& m) {
        using M = std::decay_t<decltype(m)>;
        record::write_fields(record::Describe<M>::record, w, m);
      },
      message);
  w.end_object();
  return w.take();
}

Result<QuickCodeMessage> decode_quick_code(std::string_view line) {
  auto parsed = record::parse(line);
  if (!parsed) return fail(PnError::protocol(fmt::format("quick-code decode: {}", parsed.error().display())));
  const record::Value& root = *parsed;
  if (root.kind != record::Kind::Object)
    return std::unexpected(decode_error(record::invalid_type(root, "a quick-code message object").error(), line));
  const record::Member* type = nullptr;
  // The scan goes on after the first match so that a second "type" is refused, even one with the
  // same value, instead of one of them winning silently.
  for (const auto& m : root.members) {
    if (m.key != "type") continue;
    if (type) return std::unexpected(decode_error(record::duplicate_field("type", m.key_at).error(), line));
    type = &m;
  }
  if (!type) return std::unexpected(decode_error(record::missing_field("type", root.end_at).error(), line));
  if (type->value.kind != record::Kind::String)
    return std::unexpected(decode_error(record::invalid_type(type->value, "a quick-code kind").error(), line));
  const std::string& t = type->value.text;
  if (t == kKinds[0]) return read_kind<QuickCodeRequest>(root, line);
  if (t == kKinds[1]) return read_kind<QuickCodeOffer>(root, line);
  return std::unexpected(decode_error(
      record::unknown_variant(t, std::span<const std::string_view>(kKinds), type->value.at).error(), line));
}

std::array<std::uint8_t, 32> quick_proof(std::span<const std::uint8_t, 16> nonce, std::string_view pairing_id,
                                         std::string_view eph_text, std::string_view mode) {
  // The zero byte marks where one part ends. Without it, id "ab" with key text "c" would feed the
  // MAC the same bytes as "a" with "bc".
  static constexpr std::uint8_t kZero[1] = {0};
  const auto mac = crypto::hmac_sha256(nonce, {crypto::as_bytes(kHelloLabel), kZero, crypto::as_bytes(pairing_id), kZero,
                                               crypto::as_bytes(eph_text), kZero, crypto::as_bytes(mode)});
  std::array<std::uint8_t, 32> out{};
  std::copy(mac.begin(), mac.end(), out.begin());
  return out;
}

}  // namespace pn::quick_share
