#pragma once
// The data-plane server's HTTP/1.1 reading and writing, without a general
// HTTP library: a request line, a target with its query, two header fields
// ("connection", "content-length") and a length-delimited body. This part is
// pure text work; the connection (server/connection.hpp) does the I/O.

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "domain/pn_error.hpp"

namespace pn::transports::lan::http {

inline constexpr std::string_view kPrefix = "/api/localsend/v2";
inline constexpr std::chrono::seconds kHandshakeLimit{10};
inline constexpr std::chrono::seconds kFirstRequestLimit{10};
inline constexpr std::chrono::seconds kIdleLimit{300};
inline constexpr std::chrono::seconds kReadLimit{60};
inline constexpr std::size_t kMaxHeaderBytes = 65'536;
inline constexpr std::uint64_t kMaxBodyBytes = 67'108'864;
inline constexpr std::size_t kReadSize = 4'096;
inline constexpr std::size_t kHeaderBufferStart = 1'024;
inline constexpr std::size_t kWriteChunk = 262'144;
inline constexpr std::size_t kBodyReadChunk = 262'144;

struct LanRequest {
  std::string method;
  std::string path;  // the target before its first "?", not decoded
  std::map<std::string, std::string> query;
  std::uint64_t content_length = 0;
  bool keep_alive = true;
  std::vector<std::uint8_t> body;  // the streamed route: only what came with the head
};

// The head (the bytes before the blank line). InvalidArgument "utf8", "no
// request line", "no method", "no target".
Result<LanRequest> parse_request_head(std::string_view head);

// An unsigned decimal with an optional "+"; 0 for anything else.
std::uint64_t parse_length(std::string_view value);
// "%XX" of either case becomes the byte, a lone "%" stays, "+" stays; then
// invalid UTF-8 becomes U+FFFD.
std::string percent_decode(std::string_view text);
// "k=v&k2=v2": empty pieces skipped, a later key replaces an earlier one.
std::map<std::string, std::string> parse_query(std::string_view text);

// POST to the streamed upload path: its body is read by the route.
bool is_stream_route(std::string_view method, std::string_view path);

std::string_view reason_phrase(int status);
// The fixed head; it says keep-alive whatever happens next.
std::string response_head(int status, std::size_t body_len);

}  // namespace pn::transports::lan::http
