#pragma once
// The synced fields: push a batch, pull them all. The values are opaque
// JSON (sealed by the field sync); a pull refused for a stale timestamp
// comes back as clock skew with the server's time from its Date header.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "domain/record/codec.hpp"
#include "wires/server_api/http.hpp"

namespace pn::server_api {

struct SyncFieldWrite {
  std::string field;
  nlohmann::ordered_json value;
  std::int64_t revision = 0;
  std::int64_t updated_at = 0;
};
struct SyncGetField {
  std::string field;
  nlohmann::ordered_json value;
  std::int64_t revision = 0;
  std::int64_t updated_at = 0;
  std::string writer;
};
struct SyncGetResp {
  std::vector<SyncGetField> fields;
};

namespace ops {

// An HTTP date ("Sun, 06 Nov 1994 08:49:37 GMT") as Unix seconds; the day
// is not checked against the month (31 Feb is 3 Mar).
std::optional<std::int64_t> parse_http_date(std::string_view value);

boost::asio::awaitable<ServerResult<void>> put_sync_field(HttpServerApi api, std::string account_id,
                                                          std::string writer_device_id, std::string sig,
                                                          std::vector<SyncFieldWrite> fields);
boost::asio::awaitable<ServerResult<std::vector<SyncGetField>>> get_sync_fields(HttpServerApi api,
                                                                                std::string account_id,
                                                                                SignedHeaders headers);

ServerResult<std::vector<SyncGetField>> read_sync_fields(std::string_view body);
// What the device key signs for a pull: {account_id, method "GET", path
// "/api/v1/sync/fields" (no account segment), ts, v 1} as canonical JSON.
std::string sync_pull_message(std::string_view account_id, std::int64_t ts);
// What it signs for a push: {account_id, fields (the push records), v 1}.
std::string sync_push_message(std::string_view account_id, const std::vector<SyncFieldWrite>& fields);

// AuthFailed mentioning "stale" with a server time: ClockSkew at that time.
ServerApiError skew_from(ServerApiError err, std::optional<std::int64_t> server_time);

}  // namespace ops
}  // namespace pn::server_api

namespace pn::record {

template <>
struct Describe<server_api::SyncGetField> {
  static constexpr auto record = make_record<server_api::SyncGetField>(
      "SyncGetField", required("field", &server_api::SyncGetField::field),
      required("value", &server_api::SyncGetField::value), required("revision", &server_api::SyncGetField::revision),
      required("updated_at", &server_api::SyncGetField::updated_at),
      required("writer", &server_api::SyncGetField::writer));
};
template <>
struct Describe<server_api::SyncGetResp> {
  static constexpr auto record =
      make_record<server_api::SyncGetResp>("SyncGetResp", required("fields", &server_api::SyncGetResp::fields));
};

}  // namespace pn::record
