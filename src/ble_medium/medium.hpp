#pragma once
// The simulated Bluetooth LE medium: the air between stacks, with the rules
// a real one holds (31-byte legacy advertisements, per-pair signal strength,
// an MTU that is the smaller max PDU, values of at most MTU - 3, order per
// link, no resend) and the faults a test asks for. One thread drives it:
// every answer and event is queued and delivered by `advance`, never inside
// the call that caused it. Time is the medium's own manual clock.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "ble_radio/ble_stack.hpp"

namespace pn::desktop::ble_medium {

using ble_radio::AdSection;
using ble_radio::AdvertStatus;
using ble_radio::BleStackEvents;
using ble_radio::ConnectAnswer;
using ble_radio::GattStatus;
using ble_radio::ProbeAnswer;
using ble_radio::StackResult;
using ble_radio::StartAdvertAnswer;
using ble_radio::WriteDeferral;

constexpr std::size_t kLegacyAdvertBytes = 31;
constexpr std::size_t kFlagsBytes = 3;
constexpr std::uint32_t kDefaultMaxPdu = 247;
constexpr std::int16_t kDefaultRssi = -60;
constexpr std::uint64_t kScanIntervalMs = 1000;

// How a stack answers a probe.
enum class ProbeMode : std::uint8_t { Answer, Hung, Refused };
// How a stack answers the connects aimed at it. `Held` with no hold keeps
// each connect until `release_held` lets every held one go at once.
enum class ConnectMode : std::uint8_t { Normal, Refused, Held, Unanswered };

// The ATT MTU of a link between two max PDUs: the smaller, clamped into 23..517.
std::uint32_t att_mtu(std::uint32_t a, std::uint32_t b);
// The bytes an advertisement of these sections takes on air, flags included.
std::size_t advert_bytes(const std::vector<AdSection>& sections);
// The session text a peripheral sees for a central.
std::string session_text(std::uint64_t local, std::uint64_t remote);
std::string address_text(std::uint64_t address);

struct StackListing {
  std::uint64_t address = 0;
  bool powered = false;
  bool watching = false;
  bool server = false;
  std::optional<std::size_t> advert_bytes;
  std::uint32_t max_pdu = 0;
  std::vector<std::uint64_t> central_links;  // peripherals this stack dialled
  std::vector<AdSection> advert;              // the sections on the air
  std::size_t held_connects = 0;             // its connects held until released
};

class Medium {
 public:
  Medium() = default;
  ~Medium();
  Medium(const Medium&) = delete;
  Medium& operator=(const Medium&) = delete;

  std::uint64_t now_ms() const { return now_ms_; }
  // Runs every answer and event due within `ms` from now, in order.
  void advance(std::uint64_t ms);
  // When the next queued item is due; nothing when none is queued.
  std::optional<std::uint64_t> next_due() const;
  // Runs `work` on the medium's clock `delay_ms` from now (for what lives
  // beside the stacks, such as their radios).
  void schedule(std::uint64_t delay_ms, std::function<void()> work) { post(0, delay_ms, std::move(work)); }

  // A new stack on the air, with a fresh address; its events go to `sink`
  // until it is detached.
  std::uint64_t attach(BleStackEvents* sink);
  void detach(std::uint64_t address);
  bool attached(std::uint64_t address) const { return stacks_.contains(address); }

  // Faults and settings. Each answers false for an unknown address.
  bool set_power(std::uint64_t address, bool on);
  bool drop_link(std::uint64_t a, std::uint64_t b);
  bool lose_frames(std::uint64_t address, std::uint32_t count);
  bool set_connect_mode(std::uint64_t address, ConnectMode mode, std::uint64_t hold_ms = 0);
  // Lets every connect held until released go in the same instant; answers
  // how many.
  std::size_t release_held();
  bool set_transient(std::uint64_t address, std::uint32_t count);
  bool refuse_adverts(std::uint64_t address, bool refuse);
  bool set_adapter_probe(std::uint64_t address, ProbeMode mode);
  bool set_peripheral_probe(std::uint64_t address, ProbeMode mode);
  bool set_peripheral(std::uint64_t address, bool available);
  bool set_max_pdu(std::uint64_t address, std::uint32_t max_pdu);
  bool set_rssi(std::uint64_t a, std::uint64_t b, std::int16_t rssi);
  std::vector<StackListing> listing() const;

  // The stack calls, made for the stack at `self`.
  void probe_adapter(std::uint64_t self, std::function<void(ProbeAnswer)> answer);
  void probe_peripheral(std::uint64_t self, std::function<void(ProbeAnswer)> answer);
  void radio_state(std::uint64_t self, std::function<void(bool)> answer);
  void start_watcher(std::uint64_t self, std::function<void(StackResult)> answer);
  void stop_watcher(std::uint64_t self, std::function<void(StackResult)> answer);
  void create_server(std::uint64_t self, std::function<void(StackResult)> answer);
  void release_server(std::uint64_t self);
  void start_advertising(std::uint64_t self, std::vector<AdSection> sections,
                         std::function<void(StartAdvertAnswer)> answer);
  void stop_advertising(std::uint64_t self, std::function<void(StackResult)> answer);
  void notify(std::uint64_t self, const std::string& session, std::vector<std::uint8_t> value,
              std::function<void(GattStatus)> answer);
  void connect(std::uint64_t self, std::uint64_t peripheral, std::function<void(ConnectAnswer)> answer);
  void write(std::uint64_t self, std::uint64_t peripheral, std::vector<std::uint8_t> value,
             std::function<void(GattStatus)> answer);
  void disconnect(std::uint64_t self, std::uint64_t peripheral);

 private:
  struct Stack {
    BleStackEvents* sink = nullptr;
    bool powered = true;
    bool peripheral = true;
    std::uint32_t max_pdu = kDefaultMaxPdu;
    ProbeMode adapter_probe = ProbeMode::Answer;
    ProbeMode peripheral_probe = ProbeMode::Answer;
    ConnectMode connect_mode = ConnectMode::Normal;
    std::uint64_t hold_ms = 0;
    std::uint32_t transient_left = 0;
    bool refuse_adverts = false;
    std::uint32_t lose_left = 0;
    bool watching = false;
    bool server = false;
    std::optional<std::vector<AdSection>> advert;  // as on air
  };
  struct Link {
    std::uint64_t central = 0;
    std::uint64_t peripheral = 0;
    std::uint32_t max_pdu = 0;  // the smaller of the two
  };
  // A write handed to its peripheral, answered when the peripheral
  // completes it or the link ends.
  struct PendingWrite {
    std::uint64_t central = 0;
    std::uint64_t peripheral = 0;
    std::function<void(GattStatus)> answer;
  };
  struct HeldConnect {
    std::uint64_t central = 0;
    std::uint64_t peripheral = 0;
    std::function<void(ConnectAnswer)> answer;
  };
  struct Item {
    std::uint64_t owner = 0;  // dropped when this stack is gone
    std::function<void()> run;
  };

  Stack* find(std::uint64_t address);
  // Queues `run` for `owner`, `delay_ms` from now, after everything queued
  // for the same time: that keeps the order per link.
  void post(std::uint64_t owner, std::uint64_t delay_ms, std::function<void()> run);
  BleStackEvents* sink_of(std::uint64_t address);
  void scan_tick();
  void deliver_advert(std::uint64_t advertiser, std::uint64_t listener);
  void tell_subscribers(std::uint64_t peripheral);
  Link* find_link(std::uint64_t central, std::uint64_t peripheral);
  void remove_link(std::uint64_t central, std::uint64_t peripheral, bool tell_central);
  bool consume_loss(Stack& s);
  void complete_write(std::uint64_t id);
  void complete_connect(std::uint64_t central, std::uint64_t peripheral, std::function<void(ConnectAnswer)> answer);

  std::uint64_t now_ms_ = 0;
  std::uint64_t next_address_ = 0xC0A000000001;
  std::uint64_t seq_ = 0;
  bool scan_ticking_ = false;
  std::map<std::uint64_t, Stack> stacks_;
  std::vector<Link> links_;
  std::map<std::pair<std::uint64_t, std::uint64_t>, std::int16_t> rssi_;  // (advertiser, listener)
  std::map<std::pair<std::uint64_t, std::uint64_t>, Item> queue_;         // (due, seq)
  std::uint64_t next_write_ = 1;
  std::map<std::uint64_t, PendingWrite> pending_writes_;
  std::vector<HeldConnect> held_connects_;
  // Deferrals may outlive the medium; they reach it only through this.
  std::shared_ptr<Medium*> alive_ = std::make_shared<Medium*>(this);
};

}  // namespace pn::desktop::ble_medium
