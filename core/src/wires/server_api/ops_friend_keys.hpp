/*
 * Describes the answer to a friend key request as nested records and declares the calls that fetch
 * it. KeysResp gathers the parts, with certificates and revocations taken from server_contract and
 * the key fields typed here. The Describe specialisations at the end tie each member to its wire
 * key, and the two read functions can be used without a connection.
 */
#pragma once
// A friend's keys (account key, device certificates, revocations, published
// X25519 key fields), read strictly, and the per-friend device access list.
// Nothing here checks a signature: the friends service verifies what it gets.

#include <cstdint>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "domain/crypto/server_contract.hpp"
#include "domain/record/codec.hpp"
#include "wires/server_api/http.hpp"

namespace pn::server_api {

// One published field with its writer and time. value is kept as ordered_json, so it may be any
// JSON value and its object keys stay in the order received; a plain nlohmann::json would sort
// them.
struct X25519FieldResp {
  std::string field;
  nlohmann::ordered_json value;
  std::string writer;
  std::int64_t ts = 0;
};
struct KeysResp {
  std::string account_pubkey;
  std::int64_t roster_version = 0;
  std::vector<server_contract::DeviceCert> devices;
  std::vector<server_contract::Revocation> revocations;
  std::vector<X25519FieldResp> x25519_fields;
};

namespace ops {

// Arguments are taken by value because an asio awaitable starts only when awaited; a reference to
// a caller's temporary could be dead by then.
boost::asio::awaitable<ServerResult<KeysResp>> get_friend_keys(HttpServerApi api, std::string account_id,
                                                               SignedHeaders headers);
boost::asio::awaitable<ServerResult<void>> put_friend_device_acl(HttpServerApi api, std::string account_id,
                                                                 nlohmann::json body);
boost::asio::awaitable<ServerResult<std::vector<std::string>>> get_friend_device_acl(HttpServerApi api,
                                                                                     std::string account_id,
                                                                                     SignedHeaders headers);

ServerResult<KeysResp> read_keys(std::string_view body);
std::vector<std::string> read_device_acl(const nlohmann::ordered_json& answer);

}  // namespace ops
}  // namespace pn::server_api

namespace pn::record {

// Stays above the KeysResp description, whose x25519_fields is a list of this type: a
// specialisation must be declared before anything instantiates it.
template <>
struct Describe<server_api::X25519FieldResp> {
  static constexpr auto record = make_record<server_api::X25519FieldResp>(
      "X25519FieldResp", required("field", &server_api::X25519FieldResp::field),
      required("value", &server_api::X25519FieldResp::value), required("writer", &server_api::X25519FieldResp::writer),
      required("ts", &server_api::X25519FieldResp::ts));
};
// Only x25519_fields is marked defaulted; the other four members are required.
template <>
struct Describe<server_api::KeysResp> {
  static constexpr auto record = make_record<server_api::KeysResp>(
      "KeysResp", required("account_pubkey", &server_api::KeysResp::account_pubkey),
      required("roster_version", &server_api::KeysResp::roster_version),
      required("devices", &server_api::KeysResp::devices),
      required("revocations", &server_api::KeysResp::revocations),
      defaulted("x25519_fields", &server_api::KeysResp::x25519_fields));
};

}  // namespace pn::record
