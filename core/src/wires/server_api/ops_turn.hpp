#pragma once
// The TURN credential the account server hands a signed device: a signed
// GET of "/api/v1/turn/credentials" on the JSON client, its answer read as
// a strict record that refuses members it does not name.

#include <cstdint>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "domain/record/codec.hpp"
#include "wires/server_api/http.hpp"

namespace pn::server_api {

struct TurnCredential {
  std::string username;
  std::string password;
  std::vector<std::string> uris;
  std::int64_t ttl_secs = 0;
  std::string mode;  // "lt-cred", "secret" or another word
};

namespace ops {

inline constexpr std::string_view kTurnPath = "/api/v1/turn/credentials";

boost::asio::awaitable<ServerResult<TurnCredential>> get_turn_credentials(HttpServerApi api, SignedHeaders headers);
ServerResult<TurnCredential> read_turn_credential(std::string_view body);

}  // namespace ops
}  // namespace pn::server_api

namespace pn::record {

template <>
struct Describe<server_api::TurnCredential> {
  static constexpr auto record = make_record<server_api::TurnCredential>(
      "TurnCredential", required("username", &server_api::TurnCredential::username),
      required("password", &server_api::TurnCredential::password),
      required("uris", &server_api::TurnCredential::uris),
      required("ttl_secs", &server_api::TurnCredential::ttl_secs), required("mode", &server_api::TurnCredential::mode))
                                                 .refusing_unknown();
};

}  // namespace pn::record
