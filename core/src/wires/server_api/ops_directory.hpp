/*
 * Declares one coroutine per handle or account-deletion request, all taking the shared
 * HttpServerApi and answering with a ServerResult instead of a bare value. Three request_*_otp
 * calls send the account id and a signature along with the handle, and their codes belong to the
 * later change, removal or deletion. Deletion has two shapes: DeletionResp is the record described
 * for the codec at the end, and DeletionReceipt is what callers receive through read_deletion.
 */
#pragma once
// Handles, the directory and the one-time codes that guard them: code
// requests per purpose, handle verification, resolve, primary change,
// removal, and the account's deletion. The callers compute every signature.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "domain/record/codec.hpp"
#include "wires/server_api/http.hpp"

namespace pn::server_api {

// Wire shape of the deletion answer. tables_purged is a single string here, while DeletionReceipt
// holds a list, so the two types can't be swapped for each other.
struct DeletionResp {
  std::string receipt_id;
  std::int64_t deleted_at = 0;
  std::string tables_purged;
};
struct DeletionReceipt {
  std::string receipt_id;
  std::int64_t deleted_at = 0;
  std::vector<std::string> tables_purged;
};

namespace ops {

// application/x-www-form-urlencoded: letters, digits, "*-._" as they are, a
// space as "+", every other byte as "%XX".
std::string form_encode(std::string_view value);

// Takes the handle alone: unlike the other code requests, it carries no account id and no
// signature.
boost::asio::awaitable<ServerResult<void>> request_handle_otp(HttpServerApi api, std::string handle);
boost::asio::awaitable<ServerResult<void>> verify_handle_otp(HttpServerApi api, std::string handle, std::string code,
                                                             std::string account_id, std::string sig);
// The one operation here authenticated by SignedHeaders; the others pass a signature as an
// argument or inside a ready body.
boost::asio::awaitable<ServerResult<std::string>> resolve_handle(HttpServerApi api, std::string handle,
                                                                 SignedHeaders headers);
boost::asio::awaitable<ServerResult<void>> request_delete_account_otp(HttpServerApi api, std::string handle,
                                                                      std::string account_id, std::string sig);
boost::asio::awaitable<ServerResult<DeletionReceipt>> delete_account(HttpServerApi api, std::string account_id,
                                                                     nlohmann::json body);
// Needs both the one-time code and a signature, and it alone also takes ts.
boost::asio::awaitable<ServerResult<void>> set_primary_handle(HttpServerApi api, std::string handle,
                                                              std::string account_id, std::string code,
                                                              std::string sig, std::int64_t ts);
boost::asio::awaitable<ServerResult<void>> request_change_primary_otp(HttpServerApi api, std::string handle,
                                                                      std::string account_id, std::string sig);
boost::asio::awaitable<ServerResult<void>> request_remove_handle_otp(HttpServerApi api, std::string handle,
                                                                     std::string account_id, std::string sig);
boost::asio::awaitable<ServerResult<void>> remove_handle(HttpServerApi api, std::string handle, std::string code,
                                                         std::string account_id, std::string sig);

// Works on the raw body without any network call, so it can be run on a stored answer.
ServerResult<DeletionReceipt> read_deletion(std::string_view body);

}  // namespace ops
}  // namespace pn::server_api

namespace pn::record {

// tables_purged is marked defaulted and the other two required. The quoted names are the wire
// keys, so renaming a C++ member must leave them as they are.
template <>
struct Describe<server_api::DeletionResp> {
  static constexpr auto record = make_record<server_api::DeletionResp>(
      "DeletionResp", required("receipt_id", &server_api::DeletionResp::receipt_id),
      required("deleted_at", &server_api::DeletionResp::deleted_at),
      defaulted("tables_purged", &server_api::DeletionResp::tables_purged));
};

}  // namespace pn::record
