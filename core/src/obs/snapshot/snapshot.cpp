#include "obs/snapshot/snapshot.hpp"

#include "domain/crypto/encoding.hpp"
#include "domain/crypto/primitives.hpp"

namespace pn::obs::snapshot {

namespace {
bool continuation(unsigned char c) { return (c & 0xC0) == 0x80; }
}  // namespace

nlohmann::json section(std::string_view name, nlohmann::json value) {
  if (value.is_object()) {
    value["name"] = std::string(name);
    return value;
  }
  nlohmann::json out = nlohmann::json::object();
  out["name"] = std::string(name);
  out["value"] = std::move(value);
  return out;
}

std::string short_id(std::string_view id) {
  if (id.size() <= 16) return std::string(id);
  if (continuation(static_cast<unsigned char>(id[16]))) return std::string(id);
  return std::string(id.substr(0, 16));
}

std::string first_chars(std::string_view text, std::size_t n) {
  std::size_t chars = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (continuation(static_cast<unsigned char>(text[i]))) continue;
    if (chars == n) return std::string(text.substr(0, i));
    ++chars;
  }
  return std::string(text);
}

std::string fingerprint(std::span<const std::uint8_t> bytes) {
  const auto digest = crypto::sha256(bytes);
  return encoding::to_hex(std::span<const std::uint8_t>(digest.data(), 4));
}

nlohmann::json sorted(const nlohmann::ordered_json& value) { return nlohmann::json(value); }

}  // namespace pn::obs::snapshot
