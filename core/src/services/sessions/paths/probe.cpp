#include "services/sessions/paths/probe.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <variant>

#include "obs/log/log.hpp"
#include "obs/log/targets.hpp"
#include "obs/metrics/metric_names.hpp"
#include "obs/metrics/metrics.hpp"
#include "platform/net/socket_addr.hpp"
#include "services/sessions/sender/control_probe.hpp"
#include "services/sessions/sender/handshake.hpp"

namespace pn::paths {
namespace {

// Dial and probe one address; the wire on success.
boost::asio::awaitable<Result<ControlTransportHandle>> dial_and_probe(LanDialer& dialer, PeerAddr addr,
                                                                      ProbeSession session, std::shared_ptr<Clock> clock,
                                                                      crypto::RandomSource& random,
                                                                      std::shared_ptr<ControlTransportHandle> opened) {
  auto wire = co_await dialer.dial(addr);
  if (!wire) co_return fail(wire.error());
  *opened = *wire;
  sessions::ControlProbeTransport probe(*wire);
  Status proved = co_await sessions::run_probe(probe, session.session_id, session.session_key, *clock, random);
  if (!proved) co_return fail(proved.error());
  co_return *wire;
}

}  // namespace

std::optional<PeerAddr> parse_socket_addr(std::string_view text) {
  return platform::net::parse_socket_addr(text, platform::net::Zones::Refused);
}

std::string socket_addr_text(const PeerAddr& addr) { return platform::net::socket_addr_text(addr); }

boost::asio::awaitable<Result<ConfirmedLanWire>> probe_candidates(std::vector<control::Candidate> candidates,
                                                                   LanDialer& dialer, ProbeSession session,
                                                                   std::shared_ptr<Clock> clock,
                                                                   crypto::RandomSource& random) {
  using namespace boost::asio::experimental::awaitable_operators;
  std::optional<PnError> last_error;
  std::size_t tried = 0;
  for (const auto& candidate : candidates) {
    if (candidate.kind != kLanHost) continue;
    if (tried == kProbeBudget) break;
    ++tried;
    const auto addr = parse_socket_addr(candidate.addr);
    if (!addr) {
      log::debug(log_targets::domain_candidate, {{"addr", candidate.addr}}, "probe candidate skipped: bad addr");
      obs::metrics::increment(metric::kCandidateProbesPruned);
      last_error = PnError::protocol(fmt::format("bad LAN candidate '{}'", candidate.addr));
      continue;
    }
    auto opened = std::make_shared<ControlTransportHandle>();
    auto attempt = dial_and_probe(dialer, *addr, session, clock, random, opened);
    auto limit = clock->sleep_for(kProbeAttemptLimit);
    auto race = std::move(attempt) || std::move(limit);
    std::variant<Result<ControlTransportHandle>, bool> first = co_await std::move(race);
    PnError failure = PnError::transport(fmt::format("probe candidate {}: timed out", socket_addr_text(*addr)));
    if (first.index() == 0) {
      auto& result = std::get<0>(first);
      if (result) {
        PeerAddr data_addr(addr->address(), kDataPlanePort);
        co_return ConfirmedLanWire{data_addr, std::move(*result)};
      }
      failure = result.error();
    } else if (!std::get<1>(first)) {
      if (*opened) (*opened)->close();
      co_return fail(PnError::cancelled());
    }
    if (*opened) (*opened)->close();
    obs::metrics::increment(metric::kCandidateProbesPruned);
    log::debug(log_targets::domain_candidate, {{"addr", socket_addr_text(*addr)}, {"reason", failure.message()}},
               "probe candidate failed");
    last_error = std::move(failure);
  }
  if (last_error) co_return fail(std::move(*last_error));
  co_return fail(PnError::transport(std::string(kNoLanCandidateConfirmed)));
}

boost::asio::awaitable<Result<ConfirmedLanWire>> LanCandidateProber::probe_candidates(
    std::vector<control::Candidate> candidates, control::SessionId16 session_id, crypto::SecretKey32 session_key) {
  ProbeSession session{session_id, std::move(session_key)};
  auto probe = paths::probe_candidates(std::move(candidates), *dialer_, std::move(session), clock_);
  co_return co_await std::move(probe);
}

}  // namespace pn::paths
