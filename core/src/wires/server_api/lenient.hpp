#pragma once
// Lenient reading of an answer read as a generic JSON document: a member
// that is missing or of another type takes its default ("", 0, false, an
// empty list); no member ever fails the read.

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "wires/server_api/http.hpp"

namespace pn::server_api::lenient {

using Json = nlohmann::ordered_json;

// The member when `v` is an object holding it, else nothing.
const Json* member(const Json& v, std::string_view key);
// A JSON integer within the signed 64-bit range; nothing for a fraction, an
// exponent, a larger integer or another type.
std::optional<std::int64_t> fitting_int(const Json* v);

std::string text(const Json& v, std::string_view key);
std::int64_t integer(const Json& v, std::string_view key);
bool flag(const Json& v, std::string_view key);
// Standard base64 with canonical padding; empty when it is not.
std::vector<std::uint8_t> bytes(const Json& v, std::string_view key);
// The string elements of an array member, in order; nothing when the
// member is not an array.
std::optional<std::vector<std::string>> strings(const Json& v, std::string_view key);
// The elements of an array member; none when it is not an array.
std::vector<Json> elements(const Json& v, std::string_view key);

// A 2xx body as a generic document, or Decode with the reader's text.
ServerResult<Json> document(std::string_view body);

}  // namespace pn::server_api::lenient

namespace pn::server_api::lenient {

// One request, the 2xx body read as a generic document.
boost::asio::awaitable<ServerResult<Json>> call_document(HttpServerApi api, http::Call call);
// One request whose 2xx body carries nothing the caller reads.
boost::asio::awaitable<ServerResult<void>> call_nothing(HttpServerApi api, http::Call call);

// A call with the method, a path filled from its segments, and either
// signed headers or a JSON body.
ServerResult<http::Call> make_call(Method method, std::string_view pattern,
                                   std::initializer_list<std::string_view> segments,
                                   std::optional<SignedHeaders> headers, std::optional<nlohmann::json> body);

}  // namespace pn::server_api::lenient
