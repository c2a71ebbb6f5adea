#pragma once
// What a non-2xx answer of the account server means: its JSON error
// envelope read strictly, and the server's code string, status and
// catalogue code turned into one ServerApiError kind.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "wires/server_api/server_api_error.hpp"

namespace pn::server_api::http {

inline constexpr std::size_t kMessageClip = 200;
inline constexpr std::uint32_t kRetryAfterCeiling = 86'400;

// A Retry-After value as whole seconds: visible ASCII or tab only, trimmed,
// an optional "+", decimal digits within 32 bits, cut to a day.
std::optional<std::uint32_t> parse_retry_after(std::string_view value);

// The text before the first line feed, at most 200 characters (code points).
std::string clip_message(std::string_view text);

// The kind for a server code string under a status; `error_code_text` is the
// envelope's "E-XXXX", kept only where it agrees with the code string.
ServerApiError error_from_parts(std::uint16_t status, std::string_view code, std::string message,
                                std::optional<std::uint32_t> retry_after, std::string_view error_code_text);

// The whole mapping of a non-2xx answer; never fails.
ServerApiError error_from_response(std::uint16_t status, std::optional<std::uint32_t> retry_after,
                                   std::span<const std::uint8_t> body);
ServerApiError error_from_response(std::uint16_t status, std::optional<std::uint32_t> retry_after,
                                   std::string_view body);

}  // namespace pn::server_api::http
