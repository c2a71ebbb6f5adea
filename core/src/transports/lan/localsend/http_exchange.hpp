#pragma once
// The minimal HTTP/1.1 client of the data plane over one pinned connection:
// a fixed request head, a body from memory or pulled chunk by chunk, a
// response head and a Content-Length body. Every wait on the peer has its
// own 60 s stall limit (per piece, per read), so a body that keeps moving
// never times out.

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "platform/clock/clock.hpp"
#include "ports/transports/data_endpoint.hpp"
#include "transports/lan/localsend/endpoint.hpp"

namespace pn::transports::lan {

struct PinnedConnection;

inline constexpr std::size_t kReadSize = 4'096;
inline constexpr std::size_t kMaxResponseHead = 65'536;
// Bounds what a peer can make us hold; the data plane's answers are small.
inline constexpr std::uint64_t kMaxResponseBody = 67'108'864;

// "{method} {path} HTTP/1.1\r\nHost: data\r\nContent-Length: {n}\r\n...".
std::string request_head(std::string_view method, std::string_view path, std::uint64_t content_length);

// A response head (the text before CR LF CR LF): the status and the
// Content-Length (0 without one). TransportFailed "bad status line".
struct ResponseHead {
  std::uint16_t status = 0;
  std::uint64_t content_length = 0;
};
DataResult<ResponseHead> parse_response_head(std::string_view head);

// One attempt's failure and whether it may be tried again on a fresh
// connection (nothing of the body reached the connection).
struct AttemptFailure {
  DataEndpointError error;
  bool retry = false;
};
template <class T>
using Attempt = std::expected<T, AttemptFailure>;

boost::asio::awaitable<Attempt<HttpResponse>> send_buffered(PinnedConnection& conn, Clock& clock, std::string method,
                                                            std::string path, std::span<const std::uint8_t> body);
// `reusable` is false when the answer came before the body was written whole
// (the peer refused early and stopped reading): the connection is done.
boost::asio::awaitable<Attempt<HttpResponse>> send_streamed(PinnedConnection& conn, Clock& clock, std::string path,
                                                            std::uint64_t length, ChunkSource& source,
                                                            bool& reusable);
boost::asio::awaitable<DataResult<HttpResponse>> read_response(PinnedConnection& conn, Clock& clock);

}  // namespace pn::transports::lan
