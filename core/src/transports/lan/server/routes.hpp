#pragma once
// The data plane's router: the routes under /api/localsend/v2 (their paths
// and query keys follow LocalSend v2, their bodies are this system's own),
// each answered with a JSON body and, on failure, {"error":"<code>"}.

#include <optional>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "transports/lan/http.hpp"
#include "transports/lan/server/context.hpp"

namespace pn::transports::lan {

// The status an error code answers with.
int status_of(std::string_view code);
// {"error":"<code>"}.
std::string error_body(std::string_view code);

// One request, read whole (the streamed upload: its head, with `body` for
// the rest). Nothing when the connection broke while a streamed body was
// read: no answer goes out.
boost::asio::awaitable<std::optional<RouteReply>> route_data_request(http::LanRequest request, ServerContext& ctx,
                                                                     RequestBody* body);

// Buffered bodies up to this size are read before any check and are not
// counted against the connections' shared bound.
inline constexpr std::uint64_t kUncheckedBodyBytes = 65'536;

// Whether the route of a buffered request reads its body (the others'
// bodies are read and dropped).
bool body_wanted(const http::LanRequest& request);
// The answer a buffered request gets before its body is read, when the
// registry already knows it would refuse it (bodies past the unchecked size): an upload into a session,
// file or token it does not hold, a prepare while it holds no transfer key.
std::optional<RouteReply> refuse_before_body(const http::LanRequest& request, ServerContext& ctx);

// The streamed upload ("/upload-stream"), reading frame by frame.
boost::asio::awaitable<std::optional<RouteReply>> stream_upload(const http::LanRequest& request, ServerContext& ctx,
                                                                RequestBody& body);

struct UploadQuery {
  std::string session_id;
  std::string file_id;
  std::string token;
  std::uint64_t offset = 0;
};
// Nothing when "sessionId" or "fileId" is absent or empty.
std::optional<UploadQuery> upload_query(const http::LanRequest& request);

}  // namespace pn::transports::lan
