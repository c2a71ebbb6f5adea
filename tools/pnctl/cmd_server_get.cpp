// pnctl server-get: one signed GET through the account server client (the
// URL rule, the process's JSON client, the signed headers, the capped read
// and the error mapping), signed with a device seed as the device would;
// pnctl server-usage: the account usage operation, timed per call.

#include <chrono>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "command.hpp"
#include "hex_args.hpp"
#include "domain/crypto/encoding.hpp"
#include "domain/crypto/primitives.hpp"
#include "domain/crypto/server_contract.hpp"
#include "domain/error_code/error_code.hpp"
#include "platform/async_runtime/safe_runtime.hpp"
#include "platform/clock/clock.hpp"
#include "wires/server_api/http.hpp"
#include "wires/server_api/ops_push_recovery.hpp"
#include "wires/server_api/ops_sync.hpp"

PNCTL_COMMAND(cmd_server_get, "server-get",
              "<base-url> <path> <account-id> <device-seed-hex(32)> [ts] : a signed GET; {ok, value} or {ok:false, "
              "kind, error, code}, exit 1 on failure") {
  if (args.size() != 4 && args.size() != 5) return pnctl::usage_error("server-get takes four or five arguments");
  auto seed = pnctl::hex_arg_n<32>(args[3]);
  if (!seed) return pnctl::usage_error("the device seed must be 32 bytes of hex");
  std::int64_t ts = pn::system_clock()->unix_now_ms() / 1000;
  if (args.size() == 5) {
    auto given = pnctl::int_arg<std::int64_t>(args[4]);
    if (!given) return pnctl::usage_error("bad time");
    ts = *given;
  }
  const auto keys = pn::crypto::ed25519_from_seed(*seed);
  const std::string device_id = pn::encoding::to_hex(pn::crypto::sha256(keys.public_key));
  const std::string& path = args[1];
  const std::string signed_path = path.substr(0, path.find('?'));
  // A sync pull signs its own five members, as the device does.
  const bool sync_pull = signed_path.starts_with("/api/v1/sync/") && signed_path.ends_with("/fields");
  const auto message = sync_pull ? pn::server_api::ops::sync_pull_message(args[2], ts)
                                 : pn::server_contract::request_signing_message(args[2], "", "GET", signed_path, ts);
  pn::server_api::SignedHeaders headers{device_id, pn::server_contract::sign_base64(pn::crypto::as_bytes(message), *seed),
                                        ts};

  auto api = pn::server_api::HttpServerApi::open(args[0]);
  if (!api) {
    fmt::print("{}\n", nlohmann::json{{"ok", false}, {"error", api.error().display()}}.dump());
    return 1;
  }
  auto runtime = pn::SafeRuntime::build();
  if (!runtime) return 1;
  auto got = (*runtime)->block_on(pn::server_api::http::get_json(std::move(*api), path, std::move(headers)));
  pn::server_api::pool::reset_clients();
  if (got) {
    fmt::print("{}\n", nlohmann::ordered_json{{"ok", true}, {"value", *got}}.dump());
    return 0;
  }
  static constexpr const char* kKinds[] = {
      "Transport", "Decode", "CertInvalid", "DeviceFieldTooLong", "DeviceLimit", "UnknownAccount", "DeviceRevoked",
      "AuthFailed", "RateLimited", "OtpExpired", "OtpBadCode", "HandleNotFound", "BadRequest", "ClockSkew",
      "QuotaItemTooLarge", "QuotaExceeded", "QuotaBandwidth", "Expired", "ItemNotFound", "ItemNotReady", "ItemClaimed",
      "UsernameTaken", "UsernameInvalid", "FriendNotFound", "OfferNotFound", "OfferQuota", "EscrowNotFound",
      "EscrowStaleVersion", "Server"};
  const auto& e = got.error();
  fmt::print("{}\n", nlohmann::json{{"ok", false},
                                    {"kind", kKinds[static_cast<int>(e.kind)]},
                                    {"error", e.display()},
                                    {"code", pn::error_code::code_text(e.catalogue_code())}}
                         .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
  return 1;
}

// pnctl server-usage: the account usage read through the program's own
// operation (signed GET, capped read, lenient reader), `repeat` times; for
// bench/server_answer, which times answers of many members.
PNCTL_COMMAND(cmd_server_usage, "server-usage",
              "<base-url> <account-id> <device-seed-hex(32)> [repeat] : {ok, lanes, ms:[per call]}, or {ok:false, "
              "error}, exit 1 on failure") {
  if (args.size() != 3 && args.size() != 4) return pnctl::usage_error("server-usage takes three or four arguments");
  auto seed = pnctl::hex_arg_n<32>(args[2]);
  if (!seed) return pnctl::usage_error("the device seed must be 32 bytes of hex");
  int repeat = 1;
  if (args.size() == 4) {
    auto n = pnctl::int_arg<int>(args[3]);
    if (!n || *n < 1 || *n > 1000) return pnctl::usage_error("repeat is 1 to 1000");
    repeat = *n;
  }
  auto api = pn::server_api::HttpServerApi::open(args[0]);
  if (!api) {
    fmt::print("{}\n", nlohmann::json{{"ok", false}, {"error", api.error().display()}}.dump());
    return 1;
  }
  auto runtime = pn::SafeRuntime::build();
  if (!runtime) return 1;
  const auto keys = pn::crypto::ed25519_from_seed(*seed);
  const std::string device_id = pn::encoding::to_hex(pn::crypto::sha256(keys.public_key));
  const std::string path = "/api/v1/accounts/" + args[1] + "/usage";
  nlohmann::json ms = nlohmann::json::array();
  std::size_t lanes = 0;
  for (int i = 0; i < repeat; ++i) {
    const std::int64_t ts = pn::system_clock()->unix_now_ms() / 1000;
    const auto message = pn::server_contract::request_signing_message(args[1], "", "GET", path, ts);
    pn::server_api::SignedHeaders headers{
        device_id, pn::server_contract::sign_base64(pn::crypto::as_bytes(message), *seed), ts};
    const auto start = std::chrono::steady_clock::now();
    auto got = (*runtime)->block_on(pn::server_api::ops::account_usage(*api, args[1], std::move(headers)));
    const auto took = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    if (!got) {
      fmt::print("{}\n", nlohmann::json{{"ok", false}, {"error", got.error().display()}}.dump());
      pn::server_api::pool::reset_clients();
      return 1;
    }
    lanes = got->lanes.size();
    ms.push_back(took);
  }
  pn::server_api::pool::reset_clients();
  fmt::print("{}\n", nlohmann::json{{"ok", true}, {"lanes", lanes}, {"ms", ms}}.dump());
  return 0;
}
