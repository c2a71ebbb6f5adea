/*
 * Reads loosely shaped JSON answers without failing on single members, and bundles the steps of
 * calls that use such answers. The typed readers all look a member up through member and then
 * check its type before taking the value. Only a body that does not parse at all is an error,
 * reported by document. make_call prepares a Call, which call_document or call_nothing then sends.
 */
#include "wires/server_api/lenient.hpp"

#include <limits>

#include "domain/crypto/encoding.hpp"
#include "domain/record/json_value.hpp"

namespace pn::server_api::lenient {

// The pointer refers into v, so it is valid only while v lives and is not changed.
const Json* member(const Json& v, std::string_view key) {
  if (!v.is_object()) return nullptr;
  auto it = v.find(key);
  return it == v.end() ? nullptr : &*it;
}

std::optional<std::int64_t> fitting_int(const Json* v) {
  if (v == nullptr) return std::nullopt;
  // is_number_integer() is true for unsigned values as well, so those are excluded here and get
  // the range check below.
  if (v->is_number_integer() && !v->is_number_unsigned()) return v->get<std::int64_t>();
  if (v->is_number_unsigned()) {
    const auto u = v->get<std::uint64_t>();
    // 9223372036854775807 still fits; 9223372036854775808 gives nothing instead of wrapping to a
    // negative number.
    if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return static_cast<std::int64_t>(u);
  }
  return std::nullopt;
}

std::string text(const Json& v, std::string_view key) {
  const Json* m = member(v, key);
  return m && m->is_string() ? m->get<std::string>() : std::string();
}

// A missing member and a real 0 look the same to the caller; use fitting_int with member where the
// difference matters.
std::int64_t integer(const Json& v, std::string_view key) { return fitting_int(member(v, key)).value_or(0); }

bool flag(const Json& v, std::string_view key) {
  const Json* m = member(v, key);
  // The type test must come before get<bool>(), which throws on another type.
  return m && m->is_boolean() && m->get<bool>();
}

std::vector<std::uint8_t> bytes(const Json& v, std::string_view key) {
  const Json* m = member(v, key);
  if (!m || !m->is_string()) return {};
  return encoding::base64_decode(m->get_ref<const std::string&>()).value_or(std::vector<std::uint8_t>{});
}

std::optional<std::vector<std::string>> strings(const Json& v, std::string_view key) {
  const Json* m = member(v, key);
  if (!m || !m->is_array()) return std::nullopt;
  std::vector<std::string> out;
  // Elements of another type are skipped, not refused: ["a", 1, "b"] gives "a" and "b". An empty
  // array gives an empty list, not nothing.
  for (const auto& e : *m)
    if (e.is_string()) out.push_back(e.get<std::string>());
  return out;
}

std::vector<Json> elements(const Json& v, std::string_view key) {
  const Json* m = member(v, key);
  if (!m || !m->is_array()) return {};
  // The elements are copied, so they may outlive the document they came from.
  return std::vector<Json>(m->begin(), m->end());
}

ServerResult<Json> document(std::string_view body) {
  auto value = record::parse(body);
  if (!value) return std::unexpected(ServerApiError::of(ServerApiError::Kind::Decode, value.error().display()));
  return record::to_json(*value);
}

}  // namespace pn::server_api::lenient

#include "wires/server_api/paths.hpp"

namespace pn::server_api::lenient {

boost::asio::awaitable<ServerResult<Json>> call_document(HttpServerApi api, http::Call call) {
  auto answer = co_await http::send(std::move(api), std::move(call));
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  co_return document(answer->body);
}

boost::asio::awaitable<ServerResult<void>> call_nothing(HttpServerApi api, http::Call call) {
  auto answer = co_await http::send(std::move(api), std::move(call));
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  co_return ServerResult<void>{};
}

// The path is filled first, so a refused segment comes back as an error before anything is sent.
// Client choice, body cap and timeout keep the defaults of Call; a caller needing others changes
// them on the result.
ServerResult<http::Call> make_call(Method method, std::string_view pattern,
                                   std::initializer_list<std::string_view> segments,
                                   std::optional<SignedHeaders> headers, std::optional<nlohmann::json> body) {
  auto path = fill_path(pattern, segments);
  if (!path) return std::unexpected(std::move(path.error()));
  http::Call call;
  call.method = method;
  call.path = std::move(*path);
  call.signed_headers = std::move(headers);
  call.body = std::move(body);
  return call;
}

}  // namespace pn::server_api::lenient
