#pragma once
// The radio actor: it owns the BleStack, takes the radio's commands one at a
// time (a command's stack calls end before the next is taken), runs the
// central and peripheral roles and reports to the core through its
// listener. It runs wherever its host runs posted work: one thread or strand.

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "ble_radio/ble_stack.hpp"
#include "ble_radio/central_state.hpp"
#include "domain/named_mutex.hpp"
#include "ports/ble_radio_listener.hpp"

namespace pn::desktop::ble_radio {

constexpr std::uint64_t kDialLimitMs = 12'000;
constexpr std::uint64_t kDialPauseMs = 250;
constexpr int kDialAttempts = 3;
constexpr std::uint64_t kServerBuildLimitMs = 3'000;
constexpr int kMaxOutstandingWrites = 64;
constexpr std::size_t kMaxFrameBytes = 4096;

// Where the actor runs: work posted in order on one thread or strand, and
// work after a delay.
class ActorHost {
 public:
  virtual ~ActorHost() = default;
  virtual void post(std::function<void()> work) = 0;
  virtual void after(std::uint64_t ms, std::function<void()> work) = 0;
};

// The cells the radio handle shares with its actor.
struct RadioCells {
  explicit RadioCells(std::uint8_t caps) : caps_byte(caps) {}
  std::atomic<std::uint8_t> caps_byte;  // 2 peripheral, 1 central only, 0 disabled
  std::atomic<bool> radio_off{false};
  Mutex<std::vector<std::string>> central_links{"ble central links lock"};
  Mutex<std::vector<std::string>> peripheral_links{"ble peripheral links lock"};
  Mutex<SightingMemory> sightings{"ble sighting memory lock"};
};

struct StartAdvertising { std::vector<std::uint8_t> beacon; };
struct StopAdvertising {};
struct StartScan {};
struct StopScan {};
struct Connect { std::string conn_id; };
struct Disconnect { std::string conn_id; };
struct ReleasePeripheral { std::string conn_id; };
struct SendFrame { std::string conn_id; std::vector<std::uint8_t> frame; };
struct RadioPower { bool on = false; };
struct CentralLinkLost { std::string conn_id; };
struct PeripheralWrite {
  std::string session;
  std::uint32_t max_pdu = 0;
  std::vector<std::uint8_t> value;
  WriteDeferral done;  // completed once the frame is handled, whatever came of it
};
using RadioCommand = std::variant<StartAdvertising, StopAdvertising, StartScan, StopScan, Connect, Disconnect,
                                  ReleasePeripheral, SendFrame, RadioPower, CentralLinkLost, PeripheralWrite>;

struct ActorOptions {
  bool disabled = false;      // PN_BLE_DISABLE_ADAPTER
  bool discoverable = false;  // PELLUN_BLE_WIN_DISCOVERABLE is "1" or "true"
  std::function<void(const std::string&)> console;  // one "[pellun/ble]" line, without its end
};

class RadioActor : public std::enable_shared_from_this<RadioActor> {
 public:
  static std::shared_ptr<RadioActor> create(std::shared_ptr<ActorHost> host, std::shared_ptr<RadioCells> cells,
                                            std::weak_ptr<BleRadioListener> listener, ActorOptions options);
  ~RadioActor();

  // The stack's events go here; the stack is built with it, then handed over.
  BleStackEvents& sink();
  void set_stack(std::unique_ptr<BleStack> stack);
  // The set-up, then the command loop; on the host.
  void start();
  // Queues a command; on the host.
  void command(RadioCommand c);

 private:
  struct Sink;
  struct Internal {
    enum class Kind : std::uint8_t { ReportDialFailed, ReportConnected, ReportLinkLost } kind;
    std::string conn_id;
    std::uint32_t att_mtu = 0;
  };
  using Effect = std::variant<StartWatcher, StopWatcher, Dial, DialFailed, Internal>;

  RadioActor(std::shared_ptr<ActorHost> host, std::shared_ptr<RadioCells> cells, std::weak_ptr<BleRadioListener> listener,
             ActorOptions options);

  // Posts `work` to the host for this actor, dropped once it is gone.
  template <typename F>
  void later(F work);
  template <typename F>
  auto bound(F work);
  void line(const std::string& text) const;
  std::shared_ptr<BleRadioListener> core() const { return listener_.lock(); }

  void pump();
  void done();
  void handle(RadioCommand c);
  void append(const std::vector<CentralEffect>& effects);
  void run_effects(std::function<void()> then);
  void next_effect();

  void start_watcher(std::function<void()> next);
  void stop_watcher(std::function<void()> next);
  void dial(const std::string& conn_id, std::function<void()> next);
  void attempt(std::uint64_t gen, const std::string& conn_id, std::uint64_t address, int n);
  void dial_failed_after(const std::string& conn_id);
  void central_send(const std::string& conn_id, std::vector<std::uint8_t> frame);
  bool forget_central_link(const std::string& conn_id);
  void radio_power(bool on);
  void central_link_lost(const std::string& conn_id);

  void advertise(std::vector<std::uint8_t> beacon, std::function<void()> next);
  void advertise_built(std::vector<std::uint8_t> beacon, std::function<void()> next);
  void advertisement_status(AdvertStatus status);
  void stop_advertising(std::function<void()> next);
  void apply_caps();
  void peripheral_write(const PeripheralWrite& w);
  void take_peripheral_write(PeripheralWrite& w);
  void peripheral_send(const std::string& conn_id, std::vector<std::uint8_t> frame);
  bool forget_peripheral_link(const std::string& conn_id);
  void subscribers_changed(std::vector<std::string> sessions);
  void on_advertisement(std::uint64_t address, std::int16_t rssi, const std::vector<AdSection>& sections);
  void on_watcher_stopped(bool with_error);

  const std::shared_ptr<ActorHost> host_;
  const std::shared_ptr<RadioCells> cells_;
  const std::weak_ptr<BleRadioListener> listener_;
  const ActorOptions options_;
  std::unique_ptr<Sink> sink_;
  std::unique_ptr<BleStack> stack_;

  std::deque<RadioCommand> queue_;
  bool started_ = false;
  bool busy_ = false;
  bool central_writing_ = false;  // the command under way waits for a peer to answer a write
  std::deque<Effect> effects_;
  std::function<void()> effects_then_;  // what follows the effects under way

  CentralState central_;
  bool watcher_ = false;
  std::map<std::string, std::uint64_t> central_links_;  // conn id to the peer's address
  std::uint64_t dial_gen_ = 0;
  std::function<void()> dial_next_;  // the effect run the dial under way holds up

  std::uint8_t server_state_ = 2;  // 2 no server, 0 built, 1 advertising
  std::uint64_t build_gen_ = 0;
  std::optional<std::vector<std::uint8_t>> last_beacon_;
  std::map<std::string, std::string> sessions_;  // peripheral conn id to its session
  std::atomic<int> outstanding_writes_{0};
};

template <typename F>
inline void RadioActor::later(F work) {
  host_->post([weak = weak_from_this(), work = std::move(work)]() mutable {
    if (auto self = weak.lock()) work(*self);
  });
}

// A stack answer, brought back to the host for this actor.
template <typename F>
auto RadioActor::bound(F work) {
  return [host = host_, weak = weak_from_this(), work = std::move(work)](auto value) mutable {
    host->post([weak, work = std::move(work), value = std::move(value)]() mutable {
      if (auto self = weak.lock()) work(*self, std::move(value));
    });
  };
}

}  // namespace pn::desktop::ble_radio
