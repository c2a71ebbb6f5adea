#pragma once
// The one road of every account-server request: base URL + path, one of the
// two shared clients, the signed headers, a compact JSON body, one send, a
// capped read of the answer and every failure as one ServerApiError.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "domain/pn_error.hpp"
#include "domain/record/record.hpp"
#include "wires/server_api/client.hpp"
#include "wires/server_api/errors.hpp"
#include "wires/server_api/pool.hpp"
#include "wires/server_api/server_api_error.hpp"

namespace pn::server_api {

inline constexpr std::size_t kBodyCap = 4'194'304;
inline constexpr std::size_t kMailboxBlockCap = 4'259'840;

template <class T>
using ServerResult = std::expected<T, ServerApiError>;

struct HttpServerApi {
  std::string base_url;  // accepted, every trailing "/" removed
  pool::ClientHandle json_client;
  pool::ClientHandle bulk_client;

  // The URL rule first (Protocol when refused, no client touched), then the
  // JSON client and the bulk client from the pool (Transport "build http
  // client: {}" with a slot's stored text).
  static Result<HttpServerApi> open(std::string_view base_url);
};

// What a signed request without a body carries, computed by its caller.
struct SignedHeaders {
  std::string device_id;
  std::string signature;
  std::int64_t ts = 0;
};

namespace http {

// The client error's text, " (timeout)" or " (connect)", then " at " and the
// origin of the URL it names.
std::string transport_error(const ClientError& error);

// The answer's status and its Retry-After seconds (capped at a day), when
// that header holds a plain decimal number.
std::pair<std::uint16_t, std::optional<std::uint32_t>> retry_after_secs(const HttpAnswer& answer);

struct Call {
  Method method = Method::Get;
  std::string path;  // begins with "/"
  std::optional<SignedHeaders> signed_headers;
  std::optional<nlohmann::json> body;  // written compactly, keys sorted
  bool bulk = false;
  std::size_t body_cap = kBodyCap;
  // A raw body in place of the JSON one, with its content type.
  std::optional<std::string> raw_body;
  std::string raw_content_type;
  // A streamed raw body with its declared length, in place of raw_body.
  std::shared_ptr<BodyStream> body_stream;
  std::uint64_t body_length = 0;
  std::optional<std::chrono::milliseconds> total_timeout;
};

// The request and its answer: a 2xx answer with its body, or the failure.
boost::asio::awaitable<ServerResult<HttpAnswer>> send(HttpServerApi api, Call call);
// The same, with an answer of any status (only the client's own failures
// and the body cap fail it).
boost::asio::awaitable<ServerResult<HttpAnswer>> send_any_status(HttpServerApi api, Call call);

// The answer's body as a record of T, read strictly; Decode with the
// reader's text ("... at line 1 column 5") when it is not one.
template <class T>
ServerResult<T> decode_answer(std::string_view body) {
  auto r = record::read<T>(body);
  if (!r) return std::unexpected(ServerApiError::of(ServerApiError::Kind::Decode, r.error().display()));
  return std::move(*r);
}

// The shared signed GET whose answer is any JSON value.
boost::asio::awaitable<ServerResult<nlohmann::ordered_json>> get_json(HttpServerApi api, std::string path,
                                                                      SignedHeaders headers);
// The shared unsigned POST whose 2xx answer carries nothing the caller reads.
boost::asio::awaitable<ServerResult<void>> post_json(HttpServerApi api, std::string path, nlohmann::json body);

}  // namespace http
}  // namespace pn::server_api
