/*
 * Builds, sends and judges requests to the account server. send_any_status turns a Call into an
 * HttpRequest, runs it on one of two pooled clients and reports the client's own failures. send
 * adds the status check on top, and get_json and post_json are thin wrappers over send for common
 * shapes of call. HttpServerApi::open must have succeeded first, since it supplies the checked
 * base URL and both client handles.
 */
#include "wires/server_api/http.hpp"

#include <fmt/format.h>

#include "domain/record/json_value.hpp"
#include "wires/server_api/errors.hpp"
#include "wires/server_api/url.hpp"

namespace pn::server_api {

Result<HttpServerApi> HttpServerApi::open(std::string_view base_url) {
  auto accepted = accept_base_url(base_url);
  if (!accepted) return std::unexpected(accepted.error());
  auto json = pool::shared_client();
  if (!json) return fail(ErrorKind::Transport, "build http client: {}", json.error());
  auto bulk = pool::bulk_client();
  if (!bulk) return fail(ErrorKind::Transport, "build http client: {}", bulk.error());
  return HttpServerApi{std::move(*accepted), std::move(*json), std::move(*bulk)};
}

namespace http {

// The timeout mark wins when both flags are set, so the text carries at most one of them. Only the
// origin of the URL is added, which keeps paths and query values such as handles out of error
// text.
std::string transport_error(const ClientError& error) {
  std::string text = error.text;
  if (error.timeout) text += " (timeout)";
  else if (error.connect) text += " (connect)";
  if (!error.url.empty()) text += " at " + origin_text(error.url);
  return text;
}

std::pair<std::uint16_t, std::optional<std::uint32_t>> retry_after_secs(const HttpAnswer& answer) {
  const auto values = answer.values("retry-after");
  if (values.empty()) return {answer.status, std::nullopt};
  // Only the first Retry-After header counts; if it does not parse, later ones are not tried.
  return {answer.status, parse_retry_after(values.front())};
}

boost::asio::awaitable<ServerResult<HttpAnswer>> send(HttpServerApi api, Call call) {
  auto answer = co_await send_any_status(std::move(api), std::move(call));
  if (!answer) co_return answer;
  const auto [status, retry_after] = retry_after_secs(*answer);
  // Redirects count as failures here too: a 304 goes through the error mapping, while a 204 with
  // an empty body passes.
  if (status < 200 || status > 299) co_return std::unexpected(error_from_response(status, retry_after, answer->body));
  co_return answer;
}

// Both parameters are taken by value so that the coroutine frame owns them; references could
// dangle once the caller's temporaries are gone and the request is still running.
boost::asio::awaitable<ServerResult<HttpAnswer>> send_any_status(HttpServerApi api, Call call) {
  using K = ServerApiError::Kind;
  HttpRequest req;
  req.method = call.method;
  // Plain joining works because base_url has no trailing "/" and path begins with one.
  req.url = api.base_url + call.path;
  req.body_cap = call.body_cap;
  if (call.signed_headers) {
    req.headers.emplace_back("X-Device-ID", call.signed_headers->device_id);
    req.headers.emplace_back("X-Timestamp", std::to_string(call.signed_headers->ts));
    req.headers.emplace_back("X-Signature", call.signed_headers->signature);
  }
  // At most one body is sent, in the order JSON, raw text, stream; a later one is ignored when an
  // earlier one is set. Without a body no Content-Type is added.
  if (call.body) {
    // The replace handler writes U+FFFD for invalid UTF-8; the default handler would throw out of
    // the coroutine.
    req.body = call.body->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    req.headers.emplace_back("Content-Type", "application/json");
  } else if (call.raw_body) {
    req.body = std::move(*call.raw_body);
    req.headers.emplace_back("Content-Type", call.raw_content_type);
  } else if (call.body_stream) {
    req.body_stream = std::move(call.body_stream);
    req.body_length = call.body_length;
    req.headers.emplace_back("Content-Type", call.raw_content_type);
  }
  req.total_timeout = call.total_timeout;
  // Holds the client for as long as the request runs.
  const pool::ClientHandle client = call.bulk ? api.bulk_client : api.json_client;
  auto outcome = co_await client->request(std::move(req));
  if (!outcome) {
    // An answer over the cap is reported as Decode, not Transport, because the server was reached
    // and its answer could not be taken in.
    if (outcome.error().what == RequestFailure::What::BodyCap)
      co_return std::unexpected(
          ServerApiError::of(K::Decode, fmt::format("response body exceeds the {} byte cap", call.body_cap)));
    co_return std::unexpected(ServerApiError::of(K::Transport, transport_error(outcome.error().error)));
  }
  co_return std::move(*outcome);
}

boost::asio::awaitable<ServerResult<nlohmann::ordered_json>> get_json(HttpServerApi api, std::string path,
                                                                      SignedHeaders headers) {
  Call call;
  call.method = Method::Get;
  call.path = std::move(path);
  call.signed_headers = std::move(headers);
  auto answer = co_await send(std::move(api), std::move(call));
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  // A 2xx answer can still fail here: a body that is not valid JSON becomes Decode with the
  // reader's text.
  auto value = record::parse(answer->body);
  if (!value) co_return std::unexpected(ServerApiError::of(ServerApiError::Kind::Decode, value.error().display()));
  co_return record::to_json(*value);
}

boost::asio::awaitable<ServerResult<void>> post_json(HttpServerApi api, std::string path, nlohmann::json body) {
  Call call;
  call.method = Method::Post;
  call.path = std::move(path);
  call.body = std::move(body);
  auto answer = co_await send(std::move(api), std::move(call));
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  co_return ServerResult<void>{};
}

}  // namespace http
}  // namespace pn::server_api
