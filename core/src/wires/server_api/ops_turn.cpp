#include "wires/server_api/ops_turn.hpp"

#include "domain/record/record.hpp"
#include "wires/server_api/lenient.hpp"

namespace pn::server_api::ops {

ServerResult<TurnCredential> read_turn_credential(std::string_view body) {
  return http::decode_answer<TurnCredential>(body);
}

boost::asio::awaitable<ServerResult<TurnCredential>> get_turn_credentials(HttpServerApi api, SignedHeaders headers) {
  auto call = lenient::make_call(Method::Get, kTurnPath, {}, std::move(headers), std::nullopt);
  if (!call) co_return std::unexpected(std::move(call.error()));
  auto answer = co_await http::send(std::move(api), std::move(*call));
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  co_return read_turn_credential(answer->body);
}

}  // namespace pn::server_api::ops
