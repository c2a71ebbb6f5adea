#pragma once
// Push endpoints and wake-ups, the account's usage per lane, and the
// recovery code, escrow upload and escrow fetch.

#include <cstdint>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "wires/server_api/http.hpp"

namespace pn::server_api {

struct UsageLane {
  std::string lane;
  std::int64_t used_bytes = 0;
  std::int64_t limit_bytes = 0;
  bool metered = false;
};
struct AccountUsage {
  std::string account_id;
  std::string plan_id;
  std::string month;
  std::vector<UsageLane> lanes;
};
struct EscrowBlob {
  std::vector<std::uint8_t> blob;
  std::int64_t blob_version = 0;
};

namespace ops {

boost::asio::awaitable<ServerResult<void>> register_push(HttpServerApi api, nlohmann::json body);
boost::asio::awaitable<ServerResult<void>> unregister_push(HttpServerApi api, nlohmann::json body);
boost::asio::awaitable<ServerResult<void>> push_wake(HttpServerApi api, nlohmann::json body);
boost::asio::awaitable<ServerResult<AccountUsage>> account_usage(HttpServerApi api, std::string account_id,
                                                                 SignedHeaders headers);
// Unsigned: {"handle", "purpose":"recovery"}.
boost::asio::awaitable<ServerResult<void>> request_recovery_otp(HttpServerApi api, std::string handle);
boost::asio::awaitable<ServerResult<void>> put_recovery_escrow(HttpServerApi api, nlohmann::json body);
// Unsigned: {"handle", "otp_code"}.
boost::asio::awaitable<ServerResult<EscrowBlob>> fetch_recovery_escrow(HttpServerApi api, std::string handle,
                                                                       std::string otp_code);

AccountUsage read_usage(const nlohmann::ordered_json& answer);
ServerResult<EscrowBlob> read_escrow_blob(const nlohmann::ordered_json& answer);

}  // namespace ops
}  // namespace pn::server_api
