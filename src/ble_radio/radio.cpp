#include "ble_radio/radio.hpp"

#include <algorithm>
#include <cstdlib>

#include <fmt/format.h>

#include "ble_medium/socket_stack.hpp"
#include "ble_radio/actor.hpp"
#include "obs/log/log.hpp"

#include <cstdio>
#include <string>
#include <variant>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace pn::desktop::ble_radio {

namespace {

namespace asio = boost::asio;

namespace inert {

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

}  // namespace inert

// The actor's turns, one at a time on a strand of the runtime.
class StrandHost final : public ActorHost {
 public:
  explicit StrandHost(asio::any_io_executor ex) : strand_(asio::make_strand(ex)) {}
  void post(std::function<void()> work) override { asio::post(strand_, std::move(work)); }
  void after(std::uint64_t ms, std::function<void()> work) override {
    auto timer = std::make_shared<asio::steady_timer>(strand_, std::chrono::milliseconds(ms));
    timer->async_wait([timer, work = std::move(work)](boost::system::error_code ec) {
      if (!ec) work();
    });
  }

 private:
  asio::strand<asio::any_io_executor> strand_;
};

class StackBleRadio final : public BleRadio {
 public:
  StackBleRadio(RadioState state, std::shared_ptr<RadioCells> cells, std::shared_ptr<ActorHost> host,
                std::shared_ptr<RadioActor> actor, std::shared_ptr<BleRadioListener> listener)
      : state_(state), cells_(std::move(cells)), host_(std::move(host)), actor_(std::move(actor)),
        listener_(std::move(listener)) {}
  // The actor goes on the strand, after the commands queued before it.
  ~StackBleRadio() override {
    host_->post([actor = std::move(actor_)]() mutable { actor.reset(); });
  }

  BleRadioCapsReport capabilities() override {
    return cells_->caps_byte.load() == 2 ? BleRadioCapsReport{1, 1, 1, 0} : BleRadioCapsReport{0, 0, 1, 0};
  }
  std::uint8_t availability() override { return state_ == RadioState::Off ? 0 : 1; }
  std::uint32_t max_central_links() override { return 2; }
  std::optional<std::vector<std::string>> live_link_ids() override {
    std::vector<std::string> out;
    auto centrals = cells_->central_links.lock();
    auto peripherals = cells_->peripheral_links.lock();
    for (const auto* list : {&*centrals, &*peripherals})
      for (const auto& id : *list)
        if (!id.empty() && std::find(out.begin(), out.end(), id) == out.end()) out.push_back(id);
    return out;
  }

  Status connect(const std::string& target) override { return queue(ble_radio::Connect{target}); }
  Status disconnect(const std::string& conn_id) override { return queue(ble_radio::Disconnect{conn_id}); }
  Status release_peripheral(const std::string& conn_id) override {
    return queue(ble_radio::ReleasePeripheral{conn_id});
  }
  Status start_scan() override { return queue(ble_radio::StartScan{}); }
  Status stop_scan() override { return queue(ble_radio::StopScan{}); }
  Status start_advertising(std::span<const std::uint8_t> beacon) override {
    return queue(ble_radio::StartAdvertising{{beacon.begin(), beacon.end()}});
  }
  Status stop_advertising() override { return queue(ble_radio::StopAdvertising{}); }
  Status send_frame(const std::string& conn_id, std::span<const std::uint8_t> frame) override {
    return queue(ble_radio::SendFrame{conn_id, {frame.begin(), frame.end()}});
  }

 private:
  Status queue(RadioCommand c) {
    std::weak_ptr<RadioActor> weak = actor_;
    if (weak.expired()) return fail(ErrorKind::Transport, "ble radio actor stopped");
    host_->post([weak, c = std::move(c)]() mutable {
      if (auto a = weak.lock()) a->command(std::move(c));
    });
    return {};
  }

  const RadioState state_;
  const std::shared_ptr<RadioCells> cells_;
  const std::shared_ptr<ActorHost> host_;
  std::shared_ptr<RadioActor> actor_;
  const std::shared_ptr<BleRadioListener> listener_;
};

bool discoverable_arm() {
  const char* v = std::getenv("PELLUN_BLE_WIN_DISCOVERABLE");
  return v && (std::string_view(v) == "1" || std::string_view(v) == "true");
}

}  // namespace

std::shared_ptr<BleRadio> make_stack_ble_radio(RadioState state, std::shared_ptr<BleRadioListener> listener,
                                               SafeRuntime& runtime, const StackFactory& make_stack,
                                               std::function<void(const std::string&)> console) {
  auto cells = std::make_shared<RadioCells>(static_cast<std::uint8_t>(state));
  auto host = std::make_shared<StrandHost>(runtime.executor());
  auto actor = RadioActor::create(host, cells, listener,
                                  ActorOptions{state == RadioState::Off, discoverable_arm(), std::move(console)});
  auto stack = make_stack(actor->sink());
  if (!stack) return nullptr;
  actor->set_stack(std::move(stack));
  host->post([actor] { actor->start(); });
  return std::make_shared<StackBleRadio>(state, std::move(cells), std::move(host), std::move(actor),
                                         std::move(listener));
}

std::shared_ptr<BleRadio> make_medium_ble_radio(RadioState state, const std::string& socket,
                                                std::shared_ptr<BleRadioListener> listener, SafeRuntime& runtime,
                                                std::function<void(const std::string&)> console) {
  std::string why;
  auto radio = make_stack_ble_radio(
      state, std::move(listener), runtime,
      [&](BleStackEvents& sink) -> std::unique_ptr<BleStack> {
        auto s = ble_medium::connect_socket_stack(socket, sink, std::chrono::seconds(5));
        if (!s) {
          why = s.error().message();
          return nullptr;
        }
        return std::move(*s);
      },
      console);
  if (!radio && console)
    console(fmt::format("[pellun/ble] no usable Bluetooth radio ({}) — BLE degrades, LAN/server control unaffected",
                        why));
  return radio;
}

std::shared_ptr<BleRadio> make_ble_radio(RadioState state, std::weak_ptr<CoreSession> session, SafeRuntime& runtime) {
  auto queue = std::make_shared<inert::Queue>(runtime.executor(), inert::kQueueDepth);
  runtime.spawn(inert::actor(queue, state));  // detached; ends when the queue closes
  return std::make_shared<inert::PlatformBleRadio>(state, std::move(session), std::move(queue));
}

}  // namespace pn::desktop::ble_radio
