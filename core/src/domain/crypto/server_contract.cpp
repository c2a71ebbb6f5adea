#include "domain/crypto/server_contract.hpp"

#include <algorithm>
#include <vector>

#include "domain/crypto/encoding.hpp"
#include "domain/crypto/primitives.hpp"

namespace pn::server_contract {

namespace {

constexpr char kHex[] = "0123456789abcdef";

template <class Json>
void write_value(const Json& v, std::string& out) {
  switch (v.type()) {
    case nlohmann::json::value_t::null: out += "null"; return;
    case nlohmann::json::value_t::boolean: out += v.template get<bool>() ? "true" : "false"; return;
    case nlohmann::json::value_t::number_unsigned: out += std::to_string(v.template get<std::uint64_t>()); return;
    case nlohmann::json::value_t::number_integer: out += std::to_string(v.template get<std::int64_t>()); return;
    case nlohmann::json::value_t::number_float: out += v.dump(); return;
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
