#pragma once
// The account and roster operations: create the account, register a device
// certificate under it, read the roster, revoke a device. The caller builds
// and signs every certificate, revocation and header set.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "domain/crypto/server_contract.hpp"
#include "domain/record/codec.hpp"
#include "wires/server_api/http.hpp"

namespace pn::server_api {

struct AccountResp {
  std::string account_id;
};
struct RosterVersionResp {
  std::uint64_t roster_version = 0;
};
struct RosterHandleDto {
  std::string handle;
  std::string kind;
  bool primary = false;
};
struct RosterResp {
  std::uint64_t version = 0;
  std::vector<server_contract::DeviceCert> devices;
  std::vector<server_contract::Revocation> revocations;
  std::optional<std::vector<RosterHandleDto>> handles;
};

struct Roster {
  std::uint64_t version = 0;
  std::vector<server_contract::DeviceCert> devices;
  std::vector<server_contract::Revocation> revocations;
  std::vector<RosterHandleDto> handles;
};

namespace ops {

// POST /api/v1/accounts {account_pubkey}, unsigned: the account id.
boost::asio::awaitable<ServerResult<std::string>> create_account(HttpServerApi api, std::string account_pubkey_b64);
// POST /api/v1/accounts/{}/devices with the certificate: the roster version.
boost::asio::awaitable<ServerResult<std::uint64_t>> register_device(HttpServerApi api, std::string account_id,
                                                                     server_contract::DeviceCert cert);
// GET /api/v1/accounts/{}/roster, signed headers.
boost::asio::awaitable<ServerResult<Roster>> get_roster(HttpServerApi api, std::string account_id,
                                                        SignedHeaders headers);
// POST /api/v1/accounts/{}/devices/{}/revoke with the revocation: the roster version.
boost::asio::awaitable<ServerResult<std::uint64_t>> revoke_device(HttpServerApi api, std::string account_id,
                                                                   std::string device_id,
                                                                   server_contract::Revocation revocation);

// The answers as read (for tests of the answer edges).
ServerResult<std::string> read_account_resp(std::string_view body);
ServerResult<std::uint64_t> read_roster_version(std::string_view body);
ServerResult<Roster> read_roster(std::string_view body);

}  // namespace ops
}  // namespace pn::server_api

namespace pn::record {

template <>
struct Describe<server_api::AccountResp> {
  static constexpr auto record =
      make_record<server_api::AccountResp>("AccountResp", required("account_id", &server_api::AccountResp::account_id));
};
template <>
struct Describe<server_api::RosterVersionResp> {
  static constexpr auto record = make_record<server_api::RosterVersionResp>(
      "RosterVersionResp", required("roster_version", &server_api::RosterVersionResp::roster_version));
};
template <>
struct Describe<server_api::RosterHandleDto> {
  static constexpr auto record = make_record<server_api::RosterHandleDto>(
      "RosterHandleDto", required("handle", &server_api::RosterHandleDto::handle),
      required("kind", &server_api::RosterHandleDto::kind),
      defaulted("primary", &server_api::RosterHandleDto::primary));
};
template <>
struct Describe<server_api::RosterResp> {
  static constexpr auto record = make_record<server_api::RosterResp>(
      "RosterResp", required("version", &server_api::RosterResp::version),
      required("devices", &server_api::RosterResp::devices),
      required("revocations", &server_api::RosterResp::revocations),
      optional("handles", &server_api::RosterResp::handles));
};

}  // namespace pn::record
