#include "services/sessions/listener_probe.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <variant>

#include "obs/log/log.hpp"
#include "obs/log/targets.hpp"
#include "transports/lan/control_net.hpp"
#include "wires/lan_discovery/socket.hpp"
#include "platform/posix/cloexec.hpp"

namespace pn::sessions {

namespace {
namespace asio = boost::asio;

asio::awaitable<bool> connects(PeerAddr target) {
  asio::ip::tcp::socket socket(co_await asio::this_coro::executor);
  auto [ec] = co_await socket.async_connect(target, asio::as_tuple(asio::use_awaitable));
  platform::posix::close_on_exec(socket);
  if (ec) co_return false;
  boost::system::error_code ignored;
  socket.close(ignored);
  co_return true;
}
}  // namespace

asio::awaitable<ProbeResult> probe_address(PeerAddr addr, std::optional<asio::ip::address_v4> lan_ipv4, Clock& clock) {
  using namespace asio::experimental::awaitable_operators;
  PeerAddr target = addr;
  bool loopback = false;
  if (addr.address().is_unspecified()) {
    if (addr.address().is_v6()) {
      target = PeerAddr(asio::ip::address_v6::loopback(), addr.port());
      loopback = true;
    } else if (lan_ipv4) {
      target = PeerAddr(*lan_ipv4, addr.port());
    } else {
      target = PeerAddr(asio::ip::address_v4::loopback(), addr.port());
      loopback = true;
    }
  }
  auto attempt = connects(target);
  auto limit = clock.sleep_for(std::chrono::milliseconds{kListenerProbeLimitMs});
  auto race = std::move(attempt) || std::move(limit);
  std::variant<bool, bool> first = co_await std::move(race);
  if (first.index() != 0 || !std::get<0>(first)) co_return ProbeResult::Silent;
  co_return loopback ? ProbeResult::AnsweredOnLoopback : ProbeResult::Answered;
}

asio::awaitable<void> run_foreground_probe(std::vector<std::shared_ptr<LiveReceiver>> receivers,
                                           std::shared_ptr<lan_discovery::LocalAddrSource> addrs,
                                           std::shared_ptr<Clock> clock) {
  const std::optional<asio::ip::address_v4> lan_ipv4 = addrs ? addrs->lan_ipv4() : std::nullopt;
  if (!lan_ipv4)
    log::debug(log_targets::svc_sessions,
               "foreground probe: no LAN IPv4 — loopback only, a LAN-facing failure cannot be seen this sweep");
  for (auto& receiver : receivers) {
    if (auto health = receiver->control_health()) {
      if (auto addr = health->addr()) {
        if (co_await probe_address(*addr, lan_ipv4, *clock) == ProbeResult::Silent) {
          log::warn(
              log_targets::svc_sessions,
              "foreground probe: control listener {} does not answer at its peer-facing address — forcing a re-bind",
              transports::lan::addr_text(*addr));
          health->request_rebind();
        }
      }
    }
    if (auto addr = receiver->data_local_addr()) {
      if (co_await probe_address(*addr, lan_ipv4, *clock) == ProbeResult::Silent) {
        log::warn(log_targets::svc_sessions,
                  "foreground probe: data listener {} does not answer at its peer-facing address — forcing a re-bind",
                  transports::lan::addr_text(*addr));
        receiver->request_data_rebind();
      }
    }
    receiver.reset();
  }
}

}  // namespace pn::sessions
