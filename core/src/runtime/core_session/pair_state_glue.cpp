#include "runtime/core_session/pair_state_glue.hpp"

#include <cstdio>

#include <fmt/format.h>

#include "obs/log/log.hpp"
#include "runtime/core_session/core_session.hpp"

namespace pn::pair_state_glue {

namespace {
constexpr std::string_view kPairingTarget = "pn::svc::pairing";
}

asio::awaitable<void> handle_pair_state_line(CoreSession& session, PairStateLine line) {
  auto carrier = pair_state::read_carrier(line.carrier.payload);
  if (!carrier) {
    const auto text = fmt::format(fmt::runtime(kMalformedPairStateLine), line.conn_label) + "\n";
    std::fputs(text.c_str(), stderr);
    log::debug(kPairingTarget, {{"conn", line.conn_label}, {"error", carrier.error().display()}},
               "dropped a malformed pair-state carrier");
    co_return;
  }
  auto engine = session.pair_state_engine();
  if (!engine) {
    log::debug(kPairingTarget, {{"conn", line.conn_label}},
               "dropped a pair-state carrier: the pair-state engine is not built in this program yet");
    co_return;
  }
  co_await engine->handle_message(session, std::move(line), std::move(*carrier));
}

}  // namespace pn::pair_state_glue

namespace pn::pair_state::heartbeat {

asio::awaitable<void> run(CoreSession& session, std::string peer_id, ControlTransportHandle transport) {
  // Without the engine there is nothing to say, and nothing is recorded.
  auto engine = session.pair_state_engine();
  if (!engine) co_return;
  if (!session.claim_pair_state_heartbeat(peer_id)) co_return;
  co_await engine->heartbeat_attempt(session, std::move(peer_id), std::move(transport));
}

}  // namespace pn::pair_state::heartbeat
