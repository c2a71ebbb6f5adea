#pragma once
// BleStack: the Bluetooth LE calls the radio actor makes, with the events the
// stack raises. Every call answers through its callback, later and never
// inside the call (an answer that never comes is a hung stack); events reach
// the sink given when the stack was built. Statuses are the stack's own
// values, so the actor writes them as it would any platform's.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace pn::desktop::ble_radio {

// A GATT operation's outcome: 0 success, 1 unreachable (worth retrying),
// 2 protocol error, 3 access denied.
enum class GattStatus : std::uint8_t { Success = 0, Unreachable = 1, ProtocolError = 2, AccessDenied = 3 };

// What the advertiser says of a started advertisement.
enum class AdvertStatus : std::uint8_t {
  Created = 0,
  Stopped = 1,
  Started = 2,
  Aborted = 3,
  StartedWithoutAllAdvertisementData = 4,
};

// One advertisement data structure: its type byte and its data.
struct AdSection {
  std::uint8_t type = 0;
  std::vector<std::uint8_t> data;
  friend bool operator==(const AdSection&, const AdSection&) = default;
};

// A probe's answer: yes, or no with the stack's reason.
struct ProbeAnswer {
  bool yes = false;
  std::string reason;
};

// A call that succeeds or fails with the stack's text.
using StackResult = std::optional<std::string>;  // nullopt: success

struct StartAdvertAnswer {
  StackResult error;
  AdvertStatus status = AdvertStatus::Stopped;
};

// The whole of a central's connect: the device, the control service, its
// characteristics and the notify subscription.
struct ConnectAnswer {
  enum class Outcome : std::uint8_t { Linked, NoDevice, Status, NoService };
  Outcome outcome = Outcome::NoDevice;
  GattStatus status = GattStatus::Success;  // with Outcome::Status
  std::uint32_t max_pdu = 0;                // with Outcome::Linked
};

// A peripheral's hold on a central's write: the central's write is answered
// when the deferral is completed, or when its last copy goes without that,
// so no write is ever left unanswered. Completing twice does nothing.
class WriteDeferral {
 public:
  WriteDeferral() = default;
  explicit WriteDeferral(std::function<void()> complete) : state_(std::make_shared<State>(std::move(complete))) {}
  void complete() {
    if (state_) state_->run();
  }

 private:
  struct State {
    explicit State(std::function<void()> f) : fn(std::move(f)) {}
    State(const State&) = delete;
    State& operator=(const State&) = delete;
    ~State() { run(); }
    void run() {
      if (!done.exchange(true) && fn) fn();
    }
    std::function<void()> fn;
    std::atomic<bool> done{false};
  };
  std::shared_ptr<State> state_;
};

class BleStackEvents {
 public:
  virtual ~BleStackEvents() = default;
  virtual void radio_state(bool on) = 0;
  virtual void advertisement(std::uint64_t address, std::int16_t rssi, std::vector<AdSection> sections) = 0;
  virtual void watcher_stopped(bool with_error) = 0;
  virtual void advertisement_status(AdvertStatus status) = 0;
  // Central side, per link (named by the peripheral's address).
  virtual void notification(std::uint64_t peripheral, std::vector<std::uint8_t> value) = 0;
  virtual void connection_lost(std::uint64_t peripheral) = 0;
  // Peripheral side: the sessions ("BluetoothLE#BluetoothLE<local>-<remote>")
  // subscribed to TX, and a write of RX, whose central waits for `done`.
  virtual void subscribers_changed(std::vector<std::string> sessions) = 0;
  virtual void write_requested(std::string session, std::uint32_t max_pdu, std::vector<std::uint8_t> value,
                               WriteDeferral done) = 0;
};

class BleStack {
 public:
  virtual ~BleStack() = default;

  // This stack's own 48-bit address.
  virtual std::uint64_t address() const = 0;

  virtual void probe_adapter(std::function<void(ProbeAnswer)> answer) = 0;
  virtual void probe_peripheral(std::function<void(ProbeAnswer)> answer) = 0;
  // The radio's power state, as the set-up reads it.
  virtual void radio_state(std::function<void(bool)> answer) = 0;

  virtual void start_watcher(std::function<void(StackResult)> answer) = 0;
  virtual void stop_watcher(std::function<void(StackResult)> answer) = 0;

  // GATT server: built once, advertised with the given sections (flags are
  // the stack's own), released on power-off.
  virtual void create_server(std::function<void(StackResult)> answer) = 0;
  virtual void release_server() = 0;
  virtual void start_advertising(std::vector<AdSection> sections, std::function<void(StartAdvertAnswer)> answer) = 0;
  virtual void stop_advertising(std::function<void(StackResult)> answer) = 0;
  // Notify one subscribed client (by its session text).
  virtual void notify(const std::string& session, std::vector<std::uint8_t> value,
                      std::function<void(GattStatus)> answer) = 0;

  virtual void connect(std::uint64_t peripheral, std::function<void(ConnectAnswer)> answer) = 0;
  // A write with response on the link's RX.
  virtual void write(std::uint64_t peripheral, std::vector<std::uint8_t> value,
                     std::function<void(GattStatus)> answer) = 0;
  virtual void disconnect(std::uint64_t peripheral) = 0;
};

}  // namespace pn::desktop::ble_radio
