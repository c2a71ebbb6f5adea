#include "ble_radio/radio.hpp"

#include <cstdio>
#include <string>
#include <variant>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace pn::desktop::ble_radio {

namespace {

namespace asio = boost::asio;

struct Connect { std::string target; };
struct Disconnect { std::string conn_id; };
struct ReleasePeripheral { std::string conn_id; };
struct StartScan {};
struct StopScan {};
struct StartAdvertising { std::vector<std::uint8_t> beacon; };
struct StopAdvertising {};
struct SendFrame { std::string conn_id; std::vector<std::uint8_t> frame; };
using Command = std::variant<Connect, Disconnect, ReleasePeripheral, StartScan, StopScan, StartAdvertising,
                             StopAdvertising, SendFrame>;

using Queue = asio::experimental::concurrent_channel<void(boost::system::error_code, Command)>;
constexpr std::size_t kQueueDepth = 1024;

// Takes commands until the queue closes. With no Bluetooth LE stack behind
// it, every command is taken and dropped.
asio::awaitable<void> actor(std::shared_ptr<Queue> queue, RadioState state) {
  if (state == RadioState::Off) std::fputs("[pellun/ble] PN_BLE_DISABLE_ADAPTER set — BLE radio is inert\n", stderr);
  for (;;) {
    auto [ec, command] = co_await queue->async_receive(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    (void)command;
  }
}

class PlatformBleRadio final : public BleRadio {
 public:
  PlatformBleRadio(RadioState state, std::weak_ptr<CoreSession> session, std::shared_ptr<Queue> queue)
      : state_(state), session_(std::move(session)), queue_(std::move(queue)) {}
  ~PlatformBleRadio() override { queue_->close(); }

  BleRadioCapsReport capabilities() override {
    if (state_ == RadioState::Off) return {0, 0, 1, 0};
    return {1, static_cast<std::uint8_t>(state_ == RadioState::Peripheral ? 1 : 0), 1, 0};
  }
  std::uint8_t availability() override { return state_ == RadioState::Off ? 0 : 1; }
  std::uint32_t max_central_links() override { return 2; }
  std::optional<std::vector<std::string>> live_link_ids() override { return std::vector<std::string>{}; }

  Status connect(const std::string& target) override { return queue(Connect{target}); }
  Status disconnect(const std::string& conn_id) override { return queue(Disconnect{conn_id}); }
  Status release_peripheral(const std::string& conn_id) override { return queue(ReleasePeripheral{conn_id}); }
  Status start_scan() override { return queue(StartScan{}); }
  Status stop_scan() override { return queue(StopScan{}); }
  Status start_advertising(std::span<const std::uint8_t> beacon) override {
    return queue(StartAdvertising{{beacon.begin(), beacon.end()}});
  }
  Status stop_advertising() override { return queue(StopAdvertising{}); }
  Status send_frame(const std::string& conn_id, std::span<const std::uint8_t> frame) override {
    return queue(SendFrame{conn_id, {frame.begin(), frame.end()}});
  }

 private:
  Status queue(Command c) {
    if (!queue_->try_send(boost::system::error_code{}, std::move(c)))
      return fail(ErrorKind::Transport, "ble radio actor is not taking commands");
    return {};
  }

  const RadioState state_;
  const std::weak_ptr<CoreSession> session_;
  std::shared_ptr<Queue> queue_;
};

}  // namespace

std::shared_ptr<BleRadio> make_ble_radio(RadioState state, std::weak_ptr<CoreSession> session, SafeRuntime& runtime) {
  auto queue = std::make_shared<Queue>(runtime.executor(), kQueueDepth);
  runtime.spawn(actor(queue, state));  // detached; ends when the queue closes
  return std::make_shared<PlatformBleRadio>(state, std::move(session), std::move(queue));
}

}  // namespace pn::desktop::ble_radio
