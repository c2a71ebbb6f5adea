#pragma once
// MirrorEngine: up to four control wires to one peer (BLE, the signalling
// relay, LAN control connections) as one logical control duplex. It is a
// ControlTransport itself: one wire is active at a time, the best by kind;
// a wire that errors, whose send hangs, or that stays silent while another
// live wire exists is marked dead and traffic moves to the next pick. A
// listener hears every change of the active wire. A message goes out on one
// wire only.
//
// A wire once received on stays read while it is alive, when the engine
// moves on (between two receives too) or the caller stops waiting: the peer
// may still send on it, having no other wire yet (a line its formation sends
// over the anchor while the group's connection already joined here). What it
// brings in is handed to the next receive rather than lost, also when the
// wire's entry gets a new transport: then every line the old transport had
// read in goes to the next receives, in its order. A wire never received on
// is not read until it is picked.
// A send that timed out retires its wire (closes it) before the line goes out
// again, so the peer never gets it twice. A line a wire cannot read ends that
// receive with the Protocol error; the wire stays. With a single live wire nothing here limits a
// send or a receive in time: callers that need a bound wrap the call in their
// own deadline (sessions::recv_control_with_timeout and the like), which
// cancels cleanly.

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "domain/named_mutex.hpp"
#include "platform/async_runtime/detached.hpp"
#include "platform/async_runtime/notify.hpp"
#include "platform/clock/clock.hpp"
#include "ports/transports/control_transport.hpp"
#include "services/control/engine/active_wire_sink.hpp"

namespace pn::control {

inline constexpr std::size_t kMaxMirrorWires = 4;
// Marks younger than this count against a wire's health.
inline constexpr std::chrono::milliseconds kFailureMarkWindow{30'000};
inline constexpr std::chrono::milliseconds kBlackHoleTimeout{30'000};
inline constexpr std::chrono::milliseconds kBlackHoleTimeoutBle{90'000};

inline constexpr std::string_view kMirrorNoLiveWire = "mirror: no live wire (all wires exhausted)";
inline constexpr std::string_view kMirrorSendBlackHoled = "mirror active wire send timed out (black-holed) — failing over";
inline constexpr std::string_view kMirrorRecvBlackHoled = "mirror active wire recv timed out (black-holed) — failing over";
inline constexpr std::string_view kMirrorDeadAir = "dead air past the black-hole deadline";

using SessionId16 = std::array<std::uint8_t, 16>;

class MirrorEngine final : public ControlTransport, public std::enable_shared_from_this<MirrorEngine> {
 public:
  // Called with the listener's key and the new active wire's kind.
  using ActiveWireCallback = std::function<void(const std::string& key, ControlWireKind kind)>;
  using RegistrationStep = std::function<void(const std::shared_ptr<MirrorEngine>&)>;

  // One alive wire of `kind`, active; no listener.
  static std::shared_ptr<MirrorEngine> create(std::shared_ptr<Clock> clock, ControlWireKind kind,
                                              ControlTransportHandle transport);

  // The engine of one control session: its listener's key is the session id
  // as 32 lowercase hex characters, and every change of the active wire is
  // handed to `record` (the owner's negotiations, of which the engine knows
  // nothing else) before `on_active` hears of it. The engine is handed
  // to `register_engine` (a peer registry, say) before it is returned.
  static std::shared_ptr<MirrorEngine> open_for_session(std::shared_ptr<Clock> clock, ControlWireKind kind,
                                                        ControlTransportHandle transport, const SessionId16& session_id,
                                                        std::shared_ptr<ActiveWireSink> record,
                                                        ActiveWireCallback on_active,
                                                        const RegistrationStep& register_engine);

  ~MirrorEngine() override;
  MirrorEngine(const MirrorEngine&) = delete;
  MirrorEngine& operator=(const MirrorEngine&) = delete;

  // Appends an alive Lan wire; with four wires held the transport is dropped
  // and nothing changes (check wire_count() first when it matters).
  void add_wire(ControlTransportHandle transport);
  // Reuses the first entry of `kind` that is dead or not active (keeping its
  // failure marks), else appends while fewer than four are held. False when
  // the transport was not taken. An alive active wire is never replaced.
  bool replace_or_add_wire(ControlWireKind kind, ControlTransportHandle transport);

  void set_active_wire_listener(std::string key, ActiveWireCallback callback);

  // Entries, dead ones included.
  std::size_t wire_count();
  // The highest kind among alive wires.
  std::optional<ControlWireKind> best_live_kind();
  // For each engine still alive, in list order, the Display texts of its
  // alive wires' kinds in wire order (duplicates kept).
  static std::vector<std::string> live_wire_kinds(const std::vector<std::weak_ptr<MirrorEngine>>& engines);

  // The kind of the active wire (as stored; possibly dead).
  ControlWireKind active_kind();

  asio::awaitable<Status> send(const ControlMessage& message) override;
  asio::awaitable<Result<ControlMessage>> recv() override;
  bool is_ble() const override;
  bool is_sealed() const override { return false; }
  bool is_lan() const override;
  // Every alive wire is such a link (none alive: nothing left to close).
  bool kept_past_session() const override;
  void release_kept_links() override;
  std::optional<PeerAddr> peer_addr() const override { return std::nullopt; }

 private:
  struct WireRecv;
  struct Wire {
    std::vector<std::int64_t> failure_marks;  // monotonic ms
    ControlTransportHandle transport;
    bool alive = true;
    ControlWireKind kind = ControlWireKind::Ble;
    // The receive running (or finished and not yet taken) on this transport.
    std::shared_ptr<WireRecv> pending;
    // This transport was a receive wire: it is read on while alive.
    bool read_behind = false;
  };
  struct Picked {
    std::size_t index;
    ControlTransportHandle transport;
    ControlWireKind kind;
  };
  struct Silence {
    std::size_t index = 0;
    std::optional<std::int64_t> last_activity;
  };
  struct Listener {
    std::string key;
    ActiveWireCallback callback;
  };

  MirrorEngine(std::shared_ptr<Clock> clock, ControlWireKind kind, ControlTransportHandle transport);

  std::optional<Picked> pick_active_wire();
  // With `transport`, only while the entry still holds that transport.
  void mark_dead(std::size_t index, std::string_view reason, const ControlTransport* transport = nullptr);
  void record_activity(std::size_t index);
  std::int64_t silence_deadline(std::size_t index, std::chrono::milliseconds timeout);
  bool has_alternative_live_wire(std::size_t index);
  std::chrono::milliseconds black_hole_timeout();
  void prune_marks(Wire& w, std::int64_t now) const;

  // Starts a receive on the wire's transport unless one is pending there.
  void ensure_receive(std::size_t index, const asio::any_io_executor& ex);
  // Marks `index` as read from, and keeps a receive on every other alive
  // wire that ever was the receive wire.
  void read_behind(std::size_t index, const asio::any_io_executor& ex);
  void on_receive_done(const std::shared_ptr<WireRecv>& op, Result<ControlMessage> outcome);
  // The finished receive of the wire `index`, taken out of its entry.
  std::optional<Result<ControlMessage>> take_outcome(std::size_t index);
  // A line that a wire other than `index` (or an entry's old transport)
  // brought in and nobody received, taken before any line `index` holds;
  // the earliest first.
  std::optional<ControlMessage> take_stray_line(std::size_t index);

  // Under "mirror wires lock": what `transport` read in and never returned.
  void carry_unread(ControlTransport& transport);

  struct CarriedLine {
    std::uint64_t seq;
    ControlMessage line;
  };

  std::shared_ptr<Clock> clock_;
  mutable Mutex<std::vector<Wire>> wires_{"mirror wires lock"};
  // Touched only under "mirror wires lock": receives of transports an entry
  // gave up (still running), and the lines such receives brought in.
  std::vector<std::shared_ptr<WireRecv>> orphans_;
  std::vector<CarriedLine> carried_;
  async_runtime::Notify wires_changed_;
  async_runtime::Notify receive_done_;
  Mutex<Silence> silence_{"mirror dead-air lock"};
  Mutex<std::optional<Listener>> listener_{"mirror notify lock"};
  std::atomic<std::size_t> active_{0};
  std::atomic<std::uint64_t> receive_seq_{0};
};

}  // namespace pn::control

namespace pn {
using control::MirrorEngine;
}
