/*
 * Gives each stack its own address on a shared Medium and passes every BleStack call on with that
 * address as the caller. Attaching in the constructor and detaching in the destructor ties the
 * stack's time on the air to the object's life. The class keeps no other state.
 */
#include "ble_medium/local_stack.hpp"

namespace pn::desktop::ble_medium {

namespace {

using ble_radio::BleStack;

// The medium keeps the sink's pointer from construction until detach, so the sink must live at
// least as long as this object.
class LocalStack final : public BleStack {
 public:
  LocalStack(Medium& medium, BleStackEvents& sink) : medium_(medium), address_(medium.attach(&sink)) {}
  // Callbacks still queued for this address are dropped after this, not run, so callers must not
  // count on a last answer.
  ~LocalStack() override { medium_.detach(address_); }

  std::uint64_t address() const override { return address_; }
  void probe_adapter(std::function<void(ProbeAnswer)> a) override { medium_.probe_adapter(address_, std::move(a)); }
  void probe_peripheral(std::function<void(ProbeAnswer)> a) override {
    medium_.probe_peripheral(address_, std::move(a));
  }
  void radio_state(std::function<void(bool)> a) override { medium_.radio_state(address_, std::move(a)); }
  void start_watcher(std::function<void(StackResult)> a) override { medium_.start_watcher(address_, std::move(a)); }
  void stop_watcher(std::function<void(StackResult)> a) override { medium_.stop_watcher(address_, std::move(a)); }
  void create_server(std::function<void(StackResult)> a) override { medium_.create_server(address_, std::move(a)); }
  void release_server() override { medium_.release_server(address_); }
  void start_advertising(std::vector<AdSection> sections, std::function<void(StartAdvertAnswer)> a) override {
    medium_.start_advertising(address_, std::move(sections), std::move(a));
  }
  void stop_advertising(std::function<void(StackResult)> a) override {
    medium_.stop_advertising(address_, std::move(a));
  }
  void notify(const std::string& session, std::vector<std::uint8_t> value,
              std::function<void(GattStatus)> a) override {
    medium_.notify(address_, session, std::move(value), std::move(a));
  }
  void connect(std::uint64_t peripheral, std::function<void(ConnectAnswer)> a) override {
    medium_.connect(address_, peripheral, std::move(a));
  }
  void write(std::uint64_t peripheral, std::vector<std::uint8_t> value, std::function<void(GattStatus)> a) override {
    medium_.write(address_, peripheral, std::move(value), std::move(a));
  }
  void disconnect(std::uint64_t peripheral) override { medium_.disconnect(address_, peripheral); }

 private:
  // Not owned; the medium must outlive the stack, whose destructor still calls it.
  Medium& medium_;
  const std::uint64_t address_;
};

}  // namespace

// Each call attaches a further stack with a new address, even for the same sink.
std::unique_ptr<BleStack> make_local_stack(Medium& medium, BleStackEvents& sink) {
  return std::make_unique<LocalStack>(medium, sink);
}

}  // namespace pn::desktop::ble_medium
