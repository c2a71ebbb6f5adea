#pragma once
// The error catalogue and the code marker that account-server errors carry
// at the end of their text (" [E-XXXX]").

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace pn::error_code {

struct ErrorCatalogEntry {
  std::uint16_t code;
  std::string_view name;
  std::string_view description;
  std::string_view title;
  std::string_view hint;
};

// Length of " [E-XXXX]".
inline constexpr std::size_t kMarkerLen = 9;

// The catalogue row of a code; the default row (empty name) when it has none.
const ErrorCatalogEntry& lookup(std::uint16_t code);

// Every row of the catalogue, ascending by code.
std::span<const ErrorCatalogEntry> catalogue();

// Whether a row names a code the servers send (the only codes a marker may carry).
bool is_server_row(const ErrorCatalogEntry& row);

// Four upper-case hex digits naming a server row, else nothing.
std::optional<std::uint16_t> parse_code(std::string_view four);

// The code of a valid marker at the very end of the text.
std::optional<std::uint16_t> embedded_code(std::string_view text);

// The text without its valid marker; unchanged when it has none.
std::string_view strip_embedded_code(std::string_view text);

// " [E-XXXX]" for a code.
std::string marker(std::uint16_t code);

// "E-XXXX" for a code.
std::string code_text(std::uint16_t code);

}  // namespace pn::error_code
