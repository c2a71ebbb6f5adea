/*
 * Carries quick share over the local network for both sides. beacon_task multicasts a window's
 * token text for as long as that window stays armed. On the seeking side, listen_task hands
 * received datagrams to CodeSeek::offer, which holds one matching sender until take() empties the
 * slot. ask_over_tcp sends the typed digits to an endpoint and returns the answer line unparsed.
 * Both loops end through a shared atomic flag that they read once a turn, so a stop takes effect
 * after the current sleep or receive.
 */
#include "session/quick_share/lan.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <chrono>

#include "domain/crypto/encoding.hpp"
#include "domain/record/text.hpp"
#include "obs/log/log.hpp"
#include "obs/log/targets.hpp"
#include "services/pairing/live/wire.hpp"
#include "services/quick_share/code.hpp"
#include "services/quick_share/quick_share.hpp"
#include "transports/lan/control_net.hpp"
#include "wires/lan_discovery/socket.hpp"

namespace pn::quick_lan {

namespace {

namespace asio = boost::asio;
constexpr auto kListenSlice = std::chrono::milliseconds(500);

// Returns a view into the caller's buffer. Blank input leaves early, so the second search must
// find a character: for " ab\n" b is 1, the last hit is 2 and the length is 2.
std::string_view trim(std::string_view s) {
  const auto ws = " \t\r\n\v\f";
  const auto b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

}  // namespace

// The whole datagram must equal the token apart from outer whitespace. Later matches are dropped
// while a sighting is held, and the sender's UDP source port is ignored.
void CodeSeek::offer(std::string_view datagram, const boost::asio::ip::address& from) {
  if (!record::valid_utf8(datagram) || trim(datagram) != expected) return;
  auto slot = sighting.lock();
  if (!*slot) *slot = boost::asio::ip::tcp::endpoint(from, kPairingLanPort);
}

asio::awaitable<void> beacon_task(std::shared_ptr<quick_share::QuickShare> quick,
                                  std::shared_ptr<lan_discovery::DiscoveryTransport> socket,
                                  std::shared_ptr<Clock> clock, std::shared_ptr<std::atomic<bool>> stop,
                                  std::string code, std::string text, std::int64_t expiry_ms) {
  const std::vector<std::uint8_t> bytes(text.begin(), text.end());
  while (!stop->load()) {
    const std::int64_t now = clock->unix_now_ms();
    // Expiring comes before the armed check, so a window past its end is taken down without one
    // more datagram.
    if (now >= expiry_ms) quick->expire(code);
    auto armed = quick->armed_window(now);
    // A newer window has another code, which ends this beacon even if its flag was never set.
    if (!armed || armed->code != code) break;
    (void)socket->send_multicast(bytes);  // a lost datagram is sent again 2 s later
    if (!co_await clock->sleep_for(std::chrono::milliseconds(kBeaconIntervalMs))) break;
  }
  auto slot = quick->beacon.lock();
  // The slot may already hold a newer beacon's flag; only this task's own is cleared.
  if (*slot == stop) slot->reset();
}

asio::awaitable<void> listen_task(std::shared_ptr<CodeSeek> seek,
                                  std::shared_ptr<lan_discovery::DiscoveryTransport> socket) {
  while (!seek->stopped->load()) {
    // A success holding no datagram means the slice ran out, and the loop goes back to the stop
    // flag.
    auto got = co_await socket->recv_timeout(kListenSlice);
    if (!got) {
      log::debug(log_targets::svc_quick_share, {{"error", got.error().display()}},
                 "the quick-share beacon listener stopped on a socket error");
      co_return;
    }
    if (*got) seek->offer(std::string_view(reinterpret_cast<const char*>((*got)->bytes.data()), (*got)->bytes.size()),
                          (*got)->from.address());
  }
}

}  // namespace pn::quick_lan

namespace pn::quick_code {

namespace asio = boost::asio;

asio::awaitable<Result<std::string>> ask_over_tcp(std::shared_ptr<Clock> clock, asio::ip::tcp::endpoint addr,
                                                  std::string code) {
  using namespace asio::experimental::awaitable_operators;
  const PnError silent = PnError::transport(
      "no device answered that quick-share code — check the digits and that the other device is still showing them");
  transports::lan::ControlDialer dialer(clock);
  // Whichever finishes first cancels the other, and index 1 is the timer. Dial and read each get
  // the full limit, so together they can take about 20 s.
  auto dialled = co_await (dialer.dial_control_raw(addr) || clock->sleep_for(std::chrono::milliseconds(kAskLimitMs)));
  if (dialled.index() == 1) co_return std::unexpected(silent);
  auto& socket = std::get<0>(dialled);
  if (!socket) co_return std::unexpected(socket.error());
  auto wire = pairing::PairingLineWire::create(std::move(*socket), addr);
  std::string request = quick_share::encode_quick_code(quick_share::QuickCodeRequest{1, code});
  auto sent = co_await wire->send_text_line(std::move(request));
  if (!sent) co_return std::unexpected(sent.error().to_pn_error());
  auto read = co_await (wire->read_text_line() || clock->sleep_for(std::chrono::milliseconds(kAskLimitMs)));
  wire->close();
  if (read.index() == 1) co_return std::unexpected(silent);
  auto& line = std::get<0>(read);
  if (!line) {
    // The showing side closes without a word when the code matched nothing.
    if (line.error().kind() == pairing::PairingErrorKind::TransportFailure) co_return std::unexpected(silent);
    co_return std::unexpected(line.error().to_pn_error());
  }
  co_return std::move(*line);
}

}  // namespace pn::quick_code
