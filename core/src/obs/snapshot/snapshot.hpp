#pragma once
// The pieces of the diagnostic snapshot document: sections, short ids and
// fingerprints. Objects are nlohmann::json (members in ascending byte order).

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace pn::obs::snapshot {

// An object gains (or replaces) the member `name`; any other value becomes
// {"name": name, "value": value}.
nlohmann::json section(std::string_view name, nlohmann::json value);

// At most 16 bytes: the text whole; longer: its first 16 bytes when byte 16
// begins a character, else the whole text.
std::string short_id(std::string_view id);

// The first `n` characters (not bytes) of a text.
std::string first_chars(std::string_view text, std::size_t n);

// The first 4 bytes of the SHA-256 of the bytes, as 8 lowercase hex digits.
std::string fingerprint(std::span<const std::uint8_t> bytes);

// An ordered_json value as a json value (objects re-sorted by name).
nlohmann::json sorted(const nlohmann::ordered_json& value);

}  // namespace pn::obs::snapshot
