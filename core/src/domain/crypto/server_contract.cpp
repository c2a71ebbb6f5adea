#include "domain/crypto/server_contract.hpp"

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <vector>

#include <fmt/format.h>

#include "domain/crypto/encoding.hpp"
#include "domain/crypto/primitives.hpp"

namespace pn::server_contract {

namespace {

constexpr char kHex[] = "0123456789abcdef";

// The shortest decimal that reads back to the same double, laid out as the
// JSON library lays out its own (fixed notation for decimal exponents from
// -4 to 15, else d.ddde+XX; a whole number keeps ".0"). The library's own
// digit generation is not always the shortest.
void write_double(double value, std::string& out) {
  char sci[64];
  const auto r = std::to_chars(sci, sci + sizeof sci, value, std::chars_format::scientific);
  std::string_view text(sci, static_cast<std::size_t>(r.ptr - sci));
  if (text.starts_with('-')) {
    out += '-';
    text.remove_prefix(1);
  }
  const auto e = text.find('e');
  std::string digits;
  for (char c : text.substr(0, e))
    if (c != '.') digits += c;
  const int exp10 = std::atoi(std::string(text.substr(e + 1)).c_str());
  const int k = static_cast<int>(digits.size());
  const int n = exp10 + 1;  // the value is 0.digits × 10^n
  if (k <= n && n <= 15) {
    out += digits;
    out.append(static_cast<std::size_t>(n - k), '0');
    out += ".0";
  } else if (0 < n && n <= 15) {
    out.append(digits, 0, static_cast<std::size_t>(n));
    out += '.';
    out.append(digits, static_cast<std::size_t>(n));
  } else if (-4 < n && n <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-n), '0');
    out += digits;
  } else {
    out += digits[0];
    if (k > 1) {
      out += '.';
      out.append(digits, 1);
    }
    const int x = n - 1;
    out += x < 0 ? "e-" : "e+";
    const int ax = std::abs(x);
    if (ax < 10) out += '0';
    out += std::to_string(ax);
  }
}

template <class Json>
void write_value(const Json& v, std::string& out) {
  switch (v.type()) {
    case nlohmann::json::value_t::null: out += "null"; return;
    case nlohmann::json::value_t::boolean: out += v.template get<bool>() ? "true" : "false"; return;
    case nlohmann::json::value_t::number_unsigned: out += std::to_string(v.template get<std::uint64_t>()); return;
    case nlohmann::json::value_t::number_integer: out += std::to_string(v.template get<std::int64_t>()); return;
    case nlohmann::json::value_t::number_float: write_double(v.template get<double>(), out); return;
    case nlohmann::json::value_t::string: write_json_string(v.template get_ref<const std::string&>(), out); return;
    case nlohmann::json::value_t::array: {
      out += '[';
      bool first = true;
      for (const auto& item : v) {
        if (!first) out += ',';
        first = false;
        write_value(item, out);
      }
      out += ']';
      return;
    }
    case nlohmann::json::value_t::object: {
      std::vector<const std::string*> keys;
      for (auto it = v.begin(); it != v.end(); ++it) keys.push_back(&it.key());
      // Byte order: std::string compares as unsigned bytes, a prefix first.
      std::sort(keys.begin(), keys.end(), [](const std::string* a, const std::string* b) { return *a < *b; });
      out += '{';
      bool first = true;
      for (const auto* k : keys) {
        if (!first) out += ',';
        first = false;
        write_json_string(*k, out);
        out += ':';
        write_value(v.at(*k), out);
      }
      out += '}';
      return;
    }
    default: out += "null"; return;  // binary and discarded values do not occur in signed bodies
  }
}

}  // namespace

void write_json_string(std::string_view text, std::string& out) {
  out += '"';
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    switch (c) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\b': out += "\\b"; continue;
      case '\t': out += "\\t"; continue;
      case '\n': out += "\\n"; continue;
      case '\f': out += "\\f"; continue;
      case '\r': out += "\\r"; continue;
      default: break;
    }
    if (c < 0x20) {
      out += "\\u00";
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
      continue;
    }
    // U+2028 and U+2029 are E2 80 A8 / E2 80 A9 in UTF-8.
    if (c == 0xE2 && i + 2 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x80 &&
        (static_cast<unsigned char>(text[i + 2]) == 0xA8 || static_cast<unsigned char>(text[i + 2]) == 0xA9)) {
      out += static_cast<unsigned char>(text[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
      i += 2;
      continue;
    }
    out += static_cast<char>(c);
  }
  out += '"';
}

void canonical_json(const nlohmann::json& value, std::string& out) { write_value(value, out); }
void canonical_json(const nlohmann::ordered_json& value, std::string& out) { write_value(value, out); }

std::string request_signing_message(std::string_view account_id, std::string_view body_digest,
                                    std::string_view method, std::string_view path, std::int64_t ts) {
  nlohmann::json msg;
  msg["account_id"] = std::string(account_id);
  msg["body_sha256"] = std::string(body_digest);
  msg["method"] = std::string(method);
  msg["path"] = std::string(path);
  msg["ts"] = ts;
  msg["v"] = 1;
  std::string out;
  canonical_json(msg, out);
  return out;
}

std::string sign_base64(std::span<const std::uint8_t> message, std::span<const std::uint8_t, 32> seed) {
  const crypto::SecretKey32 copy(seed);
  const auto sig = crypto::ed25519_sign(copy.span(), message);
  return encoding::base64_encode(sig);
}

std::string revocation_payload_bytes(const RevocationPayload& p) {
  nlohmann::json obj{{"account_id", p.account_id},
                     {"device_id", p.device_id},
                     {"revoked_at", p.revoked_at},
                     {"roster_version", p.roster_version},
                     {"v", p.v}};
  std::string out;
  canonical_json(obj, out);
  return out;
}

std::string cert_payload_bytes(const CertPayload& p) {
  nlohmann::json obj{{"account_id", p.account_id}, {"device_id", p.device_id}, {"device_pubkey", p.device_pubkey},
                     {"enrolled_at", p.enrolled_at}, {"name", p.name},           {"type", p.type},
                     {"v", p.v}};
  std::string out;
  canonical_json(obj, out);
  return out;
}

namespace {

std::unexpected<PnError> contract_error(std::string message) {
  return fail(ErrorKind::CertInvalid, "server contract: {}", message);
}

Status check_version(std::int64_t v) {
  if (v != 1) return contract_error(fmt::format("unsupported version {}", v));
  return {};
}

Status check_account_id(std::string_view account_id, const crypto::PublicKey32& trusted) {
  // Byte for byte: an upper-case id does not match.
  if (account_id != encoding::to_hex(crypto::sha256(trusted))) return contract_error("account id does not match public key");
  return {};
}

Status check_signature(std::string_view message, std::string_view sig_text, const crypto::PublicKey32& trusted) {
  const auto sig = encoding::base64_decode(sig_text);
  if (!sig) return contract_error("signature is not valid base64");
  if (sig->size() != 64) return contract_error("signature must be 64 bytes");
  // Only a key that does not decode fails here; a small-order or mixed-order
  // one fails the strict verification below.
  if (!crypto::ed25519_point_decompresses(trusted)) return contract_error("account pubkey is not a valid point");
  crypto::Signature64 s{};
  std::copy(sig->begin(), sig->end(), s.begin());
  if (!crypto::ed25519_verify(trusted, crypto::as_bytes(message), s)) return contract_error("signature verification failed");
  return {};
}

}  // namespace

Status verify_revocation(const Revocation& record, const crypto::PublicKey32& trusted_account_key) {
  if (auto r = check_version(record.payload.v); !r) return r;
  if (auto r = check_account_id(record.payload.account_id, trusted_account_key); !r) return r;
  return check_signature(revocation_payload_bytes(record.payload), record.sig, trusted_account_key);
}

Status verify_device_cert(const DeviceCert& record, const crypto::PublicKey32& trusted_account_key) {
  if (auto r = check_version(record.payload.v); !r) return r;
  if (auto r = check_account_id(record.payload.account_id, trusted_account_key); !r) return r;
  return check_signature(cert_payload_bytes(record.payload), record.sig, trusted_account_key);
}

std::optional<DeviceKeyEntry> cert_device_key(const DeviceCert& record) {
  const auto key = encoding::base64_decode(record.payload.device_pubkey);
  if (!key || key->size() != 32) return std::nullopt;
  DeviceKeyEntry out{record.payload.device_id, {}, record.payload.name, record.payload.type};
  std::copy(key->begin(), key->end(), out.device_pub.begin());
  if (encoding::to_hex(crypto::sha256(out.device_pub)) != record.payload.device_id) return std::nullopt;
  return out;
}

}  // namespace pn::server_contract

namespace pn::crypto {

std::string contract_digest_hex(const nlohmann::ordered_json& value) {
  std::string canonical;
  if (value.is_object() && value.contains("sig")) {
    auto copy = value;
    copy.erase("sig");
    server_contract::canonical_json(copy, canonical);
  } else {
    server_contract::canonical_json(value, canonical);
  }
  return encoding::to_hex(sha256(as_bytes(canonical)));
}

}  // namespace pn::crypto
