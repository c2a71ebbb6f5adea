/*
 * Drives the radio as a chain of callbacks: command() queues, pump() takes one command, handle()
 * carries it out and done() frees the actor for the next. Steps the central role asks for go
 * through effects_, which next_effect() runs in order, each calling on to the next once its stack
 * answer is in. Stack events enter through Sink and are posted to the host, where some join the
 * command queue and others, such as advertisements and notifications, are handled without waiting
 * for it. RadioCells mirrors the links and the radio state under locks or atomics, while
 * central_links_ is the actor's own record. Unless the adapter is disabled, set_stack() has to
 * come before start().
 */
#include "ble_radio/actor.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "ble_radio/text.hpp"
#include "obs/log/log.hpp"

namespace pn::desktop::ble_radio {

namespace {

constexpr const char* kTarget = "pn::wire::ble";

// Keeps a reported size within 23 to 517: 0 becomes 23, 185 stays 185 and 1000 becomes 517.
std::uint32_t clamp_mtu(std::uint32_t max_pdu) { return std::clamp(max_pdu, 23U, 517U); }

std::string first8(const std::string& s) { return s.substr(0, 8); }

}  // namespace

// Stack events, on whatever thread the stack raises them: each goes to the
// host as a command or a handler run.
struct RadioActor::Sink final : BleStackEvents {
  explicit Sink(RadioActor& a) : actor(a) {}
  // Power changes join the queue, so one that arrives during a dial is acted on after that dial
  // has ended.
  void radio_state(bool on) override { actor.later([on](RadioActor& a) { a.command(RadioPower{on}); }); }
  void advertisement(std::uint64_t address, std::int16_t rssi, std::vector<AdSection> sections) override {
    actor.later([address, rssi, sections = std::move(sections)](RadioActor& a) {
      a.on_advertisement(address, rssi, sections);
    });
  }
  void watcher_stopped(bool with_error) override {
    actor.later([with_error](RadioActor& a) { a.on_watcher_stopped(with_error); });
  }
  void advertisement_status(AdvertStatus status) override {
    actor.later([status](RadioActor& a) { a.advertisement_status(status); });
  }
  void notification(std::uint64_t peripheral, std::vector<std::uint8_t> value) override {
    actor.later([peripheral, value = std::move(value)](RadioActor& a) {
      // A frame of exactly 4096 bytes still passes; a longer one is dropped without a report.
      if (value.size() > kMaxFrameBytes) return;
      const std::string conn_id = format_bt_address(peripheral);
      // A notification that arrives after its link was forgotten stops here, so the core gets no
      // frame for a link it has been told is gone.
      if (!a.central_links_.contains(conn_id)) return;
      if (auto c = a.core()) c->on_frame(conn_id, value);
    });
  }
  void connection_lost(std::uint64_t peripheral) override {
    actor.later([peripheral](RadioActor& a) { a.command(CentralLinkLost{format_bt_address(peripheral)}); });
  }
  void subscribers_changed(std::vector<std::string> sessions) override {
    actor.later([sessions = std::move(sessions)](RadioActor& a) mutable { a.subscribers_changed(std::move(sessions)); });
  }
  // The central waits for `done`: its next write comes once this one is
  // handled. Past 64 writes waiting for the actor, a write is completed at
  // once and its frame dropped unread; one the actor never takes (it is
  // gone) completes as its last copy goes.
  void write_requested(std::string session, std::uint32_t max_pdu, std::vector<std::uint8_t> value,
                       WriteDeferral done) override {
    // fetch_add gives the count before this write: the 64th sees 63 and is taken, the 65th sees 64
    // and takes its own count back. The counter is atomic because it is raised on the stack's
    // thread and lowered on the host.
    if (actor.outstanding_writes_.fetch_add(1) >= kMaxOutstandingWrites) {
      actor.outstanding_writes_.fetch_sub(1);
      done.complete();
      return;
    }
    actor.later([w = PeripheralWrite{std::move(session), max_pdu, std::move(value), std::move(done)}](
                    RadioActor& a) mutable { a.command(std::move(w)); });
  }
  RadioActor& actor;
};

// The constructor is private, so make_shared cannot reach it. Shared ownership is required, as
// later() and bound() hold the actor through weak_from_this().
std::shared_ptr<RadioActor> RadioActor::create(std::shared_ptr<ActorHost> host, std::shared_ptr<RadioCells> cells,
                                               std::weak_ptr<BleRadioListener> listener, ActorOptions options) {
  return std::shared_ptr<RadioActor>(new RadioActor(std::move(host), std::move(cells), std::move(listener), std::move(options)));
}

RadioActor::RadioActor(std::shared_ptr<ActorHost> host, std::shared_ptr<RadioCells> cells, std::weak_ptr<BleRadioListener> listener,
                       ActorOptions options)
    : host_(std::move(host)), cells_(std::move(cells)), listener_(std::move(listener)), options_(std::move(options)),
      sink_(std::make_unique<Sink>(*this)) {}

// The stack goes before the sink it reports to.
RadioActor::~RadioActor() { stack_.reset(); }

BleStackEvents& RadioActor::sink() { return *sink_; }
void RadioActor::set_stack(std::unique_ptr<BleStack> stack) { stack_ = std::move(stack); }

void RadioActor::line(const std::string& text) const {
  if (options_.console) options_.console("[pellun/ble] " + text);
}

void RadioActor::start() {
  // The disabled path makes no stack call. central_.radio_power() takes "off" as its argument, the
  // reverse of RadioActor::radio_power(), so true here means the radio is off.
  if (options_.disabled) {
    line("PN_BLE_DISABLE_ADAPTER set — BLE radio is inert");
    append(central_.radio_power(true));
    busy_ = true;
    run_effects([this] { started_ = true, done(); });
    return;
  }
  // Set while the set-up runs; commands that arrive meanwhile stay queued. The set-up's last step
  // sets started_ before done(), so the pump that done() posts can go ahead.
  busy_ = true;
  stack_->radio_state(bound([](RadioActor& a, bool on) {
    a.cells_->radio_off.store(!on);
    if (!on)
      if (auto c = a.core()) c->on_radio_phase(1);
    a.line(fmt::format("Bluetooth radio present (on={})", on));
    a.append(a.central_.radio_power(!on));
    a.run_effects([&a] { a.started_ = true, a.done(); });
  }));
}

void RadioActor::command(RadioCommand c) {
  // A peer's write never waits behind this radio's own write to a peer:
  // two radios linked both ways that write at once would each wait for the
  // other to answer.
  if (auto* w = std::get_if<PeripheralWrite>(&c); w && started_ && central_writing_) {
    take_peripheral_write(*w);
    return;
  }
  queue_.push_back(std::move(c));
  pump();
}

// Gives back the place that write_requested counted, once for each write taken. The place is freed
// before the central is answered, so the write it sends next finds room.
void RadioActor::take_peripheral_write(PeripheralWrite& w) {
  peripheral_write(w);
  outstanding_writes_.fetch_sub(1);
  w.done.complete();
}

void RadioActor::pump() {
  while (started_ && !busy_ && !queue_.empty()) {
    RadioCommand c = std::move(queue_.front());
    queue_.pop_front();
    // Set before handle(), which may reach done() before it returns; set afterwards, it would stay
    // true and stop the queue for good. A command still waiting on the stack leaves it true, which
    // ends the loop.
    busy_ = true;
    handle(std::move(c));
  }
}

// The command under way has ended; the next one is taken on a fresh turn
// of the host, so long queues never deepen the stack.
void RadioActor::done() {
  busy_ = false;
  if (!queue_.empty()) later([](RadioActor& a) { a.pump(); });
}

// Widens the central role's effects to the actor's own Effect type and puts them behind those
// already waiting.
void RadioActor::append(const std::vector<CentralEffect>& effects) {
  for (const auto& e : effects) std::visit([this](const auto& x) { effects_.push_back(x); }, e);
}

// Holds a single continuation, so a second run must not begin before the first has ended. The
// one-command-at-a-time rule keeps to this.
void RadioActor::run_effects(std::function<void()> then) {
  effects_then_ = std::move(then);
  next_effect();
}

void RadioActor::next_effect() {
  if (effects_.empty()) {
    // Taken out before it is called, so it runs once and may itself set a new continuation.
    if (auto then = std::exchange(effects_then_, nullptr)) then();
    return;
  }
  // Moved out and popped before it runs, because its handler may append more effects or go on to
  // the next one before the visit returns.
  Effect e = std::move(effects_.front());
  effects_.pop_front();
  auto next = [this] { next_effect(); };
  std::visit(
      [&](auto& x) {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, StartWatcher>) start_watcher(next);
        else if constexpr (std::is_same_v<T, StopWatcher>) stop_watcher(next);
        else if constexpr (std::is_same_v<T, Dial>) dial(x.conn_id, next);
        else if constexpr (std::is_same_v<T, DialFailed>) {
          // The effects of settling the dial are queued first, so they run before the core hears
          // of the failure.
          append(central_.dial_settled());
          effects_.push_back(Internal{Internal::Kind::ReportDialFailed, x.conn_id});
          next();
        } else {
          // With the core gone the report is dropped, but the run still goes on, or the command
          // would never end.
          if (auto c = core()) {
            switch (x.kind) {
              case Internal::Kind::ReportDialFailed: c->on_dial_failed(x.conn_id); break;
              case Internal::Kind::ReportConnected: c->on_connected(x.conn_id, true, x.att_mtu); break;
              case Internal::Kind::ReportLinkLost: c->on_link_lost(x.conn_id); break;
            }
          }
          next();
        }
      },
      e);
}

// Each branch has to lead to done(), directly or through a callback; a path that misses it leaves
// busy_ set and no later command is taken.
void RadioActor::handle(RadioCommand c) {
  std::visit(
      [this](auto& x) {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, StartAdvertising>) {
          // Copied before the beacon is moved away; radio_power() advertises this copy when the
          // radio comes back.
          last_beacon_ = x.beacon;
          advertise(std::move(x.beacon), [this] { done(); });
        } else if constexpr (std::is_same_v<T, StopAdvertising>) {
          // Without this, the next power-on would start advertising again.
          last_beacon_.reset();
          stop_advertising([this] { done(); });
        } else if constexpr (std::is_same_v<T, StartScan>) {
          // The wish is recorded even with the radio off. A second StartScan finds scan_running
          // set and queues no effect.
          central_.scan_wanted = true;
          if (!central_.radio_off && !central_.scan_running) {
            central_.scan_running = true;
            effects_.push_back(StartWatcher{});
          }
          run_effects([this] { done(); });
        } else if constexpr (std::is_same_v<T, StopScan>) {
          central_.scan_wanted = false;
          if (central_.scan_running) {
            central_.scan_running = false;
            effects_.push_back(StopWatcher{});
          }
          run_effects([this] { done(); });
        } else if constexpr (std::is_same_v<T, Connect>) {
          // At most two central links, and no second dial to a peer that is the only link. With A
          // linked, Connect A fails and Connect B dials; with A and B linked, every Connect fails.
          const bool only_this = central_links_.size() == 1 && central_links_.contains(x.conn_id);
          if (central_links_.size() >= 2 || only_this || central_.radio_off) effects_.push_back(DialFailed{x.conn_id});
          else effects_.push_back(Dial{x.conn_id});
          run_effects([this] { done(); });
        } else if constexpr (std::is_same_v<T, Disconnect>) {
          auto it = central_links_.find(x.conn_id);
          if (it != central_links_.end()) {
            // Copied out because forgetting the link erases the entry that `it` points to.
            const std::uint64_t address = it->second;
            forget_central_link(x.conn_id);
            line(fmt::format("disconnect({}): tearing down central link", x.conn_id));
            // The link is already forgotten, so a connection_lost event that follows finds no
            // entry and the core gets no link-lost report for a disconnect it asked for.
            stack_->disconnect(address);
            cells_->sightings.lock()->release_dial_target(x.conn_id);
          } else if (server_state_ != 2 && forget_peripheral_link(x.conn_id)) {
            line("disconnect: clearing peripheral link state");
          }
          done();
        } else if constexpr (std::is_same_v<T, ReleasePeripheral>) {
          if (forget_peripheral_link(x.conn_id)) line("release_peripheral: clearing peripheral link state");
          done();
        } else if constexpr (std::is_same_v<T, SendFrame>) {
          // An id held in both roles is sent to as a central link.
          if (central_links_.contains(x.conn_id)) central_send(x.conn_id, std::move(x.frame));
          else peripheral_send(x.conn_id, std::move(x.frame));
        } else if constexpr (std::is_same_v<T, RadioPower>) {
          radio_power(x.on);
        } else if constexpr (std::is_same_v<T, CentralLinkLost>) {
          central_link_lost(x.conn_id);
        } else {
          take_peripheral_write(x);
          done();
        }
      },
      c);
}

void RadioActor::start_watcher(std::function<void()> next) {
  if (options_.disabled || watcher_) return next();
  stack_->start_watcher(bound([next = std::move(next)](RadioActor& a, StackResult r) {
    // An empty result means success. watcher_ turns true only here, once the stack has confirmed
    // the start.
    if (!r) {
      a.watcher_ = true;
      a.line("start_scan (active LE discovery)");
      if (auto c = a.core()) c->on_scan_state(true);
    } else {
      a.line(fmt::format("advertisement watcher would not start ({}) — degrading to radio-off", *r));
      if (auto c = a.core()) c->on_scan_state(false);
      // Scanning that cannot start is treated as the radio being off; the effects this gives are
      // run by next() below.
      a.append(a.central_.radio_power(true));
    }
    next();
  }));
}

// watcher_ is cleared before the stack answers and a failed stop is only logged, so a later start
// is not held back by it.
void RadioActor::stop_watcher(std::function<void()> next) {
  if (!watcher_) return next();
  line("stop_scan");
  watcher_ = false;
  stack_->stop_watcher(bound([next = std::move(next)](RadioActor& a, StackResult r) {
    if (r) a.line(fmt::format("watcher stop failed (ignored): {}", *r));
    next();
  }));
}

// Only queues the effects: the caller must then continue the run, and must release the dial target
// itself if it holds one.
void RadioActor::dial_failed_after(const std::string& conn_id) {
  append(central_.dial_settled());
  effects_.push_back(Internal{Internal::Kind::ReportDialFailed, conn_id});
}

// The first three refusals return before the dial target is held, so they have nothing to release.
// `next` runs once, either in a refusal or through dial_next_.
void RadioActor::dial(const std::string& conn_id, std::function<void()> next) {
  if (options_.disabled) {
    line(fmt::format("connect({}): adapter disabled — refusing dial", conn_id));
    dial_failed_after(conn_id);
    return next();
  }
  if (!cells_->sightings.lock()->seen(conn_id)) {
    line(fmt::format("connect({}): no sighting this session — refusing dial (target is gone)", conn_id));
    dial_failed_after(conn_id);
    return next();
  }
  const auto address = parse_bt_address(conn_id);
  if (!address) {
    line(fmt::format("connect({}): not a Bluetooth address — refusing dial", conn_id));
    dial_failed_after(conn_id);
    return next();
  }
  // Held until the dial fails or the link ends; a dial that succeeds keeps its hold.
  cells_->sightings.lock()->hold_dial_target(conn_id);
  line(fmt::format("connect({}): dialing", conn_id));
  // Whatever ends the dial raises dial_gen_ again, which marks the other callbacks as late. If
  // this dial is 5 and links, the count becomes 6, and the timer, still carrying 5, returns
  // without effect.
  const std::uint64_t gen = ++dial_gen_;
  // The dial's end, whichever comes first: a link, a failure or the limit.
  dial_next_ = std::move(next);
  // Set once per dial, so the 12 seconds cover all attempts and the pauses between them.
  host_->after(kDialLimitMs, [weak = weak_from_this(), gen, conn_id] {
    auto a = weak.lock();
    if (!a || a->dial_gen_ != gen || !a->dial_next_) return;
    ++a->dial_gen_;
    a->line(fmt::format("connect({}): dial did not complete in time — treating as connect failure", conn_id));
    a->cells_->sightings.lock()->release_dial_target(conn_id);
    a->dial_failed_after(conn_id);
    // Emptied before the call, since the run may go straight on to another dial that stores its
    // own continuation here.
    std::exchange(a->dial_next_, nullptr)();
  });
  attempt(gen, conn_id, *address, 1);
}

void RadioActor::attempt(std::uint64_t gen, const std::string& conn_id, std::uint64_t address, int n) {
  stack_->connect(address, bound([gen, conn_id, address, n](RadioActor& a, ConnectAnswer r) {
    if (a.dial_gen_ != gen) {
      // The dial ended without this attempt: a link that came up late goes.
      if (r.outcome == ConnectAnswer::Outcome::Linked) a.stack_->disconnect(address);
      return;
    }
    std::string error;
    switch (r.outcome) {
      case ConnectAnswer::Outcome::Linked: break;
      case ConnectAnswer::Outcome::NoDevice: error = fmt::format("no Bluetooth LE device at {}", conn_id); break;
      case ConnectAnswer::Outcome::Status:
        // The fallback text matters: an empty error counts as success below, so a failed status
        // must never leave it empty.
        error = gatt_status_error(r.status, "service discovery").value_or("service discovery failed");
        break;
      case ConnectAnswer::Outcome::NoService: error = "control service not present on peer"; break;
    }
    if (error.empty()) {
      ++a.dial_gen_;
      const std::uint32_t mtu = clamp_mtu(r.max_pdu);
      a.line(fmt::format("connect({}): TX subscribed + wire ready (att_mtu≈{}) — reporting ble_on_connected "
                         "(is_central=true)",
                         conn_id, mtu));
      {
        // The inner block drops the lock before any effect runs or the core is called.
        auto list = a.cells_->central_links.lock();
        if (std::find(list->begin(), list->end(), conn_id) == list->end()) list->push_back(conn_id);
      }
      // Recorded before ReportConnected runs, so a frame the core sends in answer, or a
      // notification from the peer, finds the link.
      a.central_links_[conn_id] = address;
      a.append(a.central_.dial_settled());
      a.effects_.push_back(Internal{Internal::Kind::ReportConnected, conn_id, mtu});
      std::exchange(a.dial_next_, nullptr)();
      return;
    }
    // The retry rests on the wording of the error, so changing "(transient)" where the text is
    // made would end re-dialing. Attempts 1 and 2 may be followed by another; the third failure is
    // final.
    if (error.find("(transient)") != std::string::npos && n < kDialAttempts) {
      a.line(fmt::format("connect({}): transient dial failure ({}) — re-dialing (attempt {}/{})", conn_id, error, n + 1,
                         kDialAttempts));
      a.host_->after(kDialPauseMs, [weak = a.weak_from_this(), gen, conn_id, address, n] {
        auto self = weak.lock();
        // The dial may have reached its limit during the pause; the changed generation then stops
        // the retry.
        if (self && self->dial_gen_ == gen) self->attempt(gen, conn_id, address, n + 1);
      });
      return;
    }
    ++a.dial_gen_;
    a.line(fmt::format("connect({}): {} — treating as connect failure", conn_id, error));
    a.cells_->sightings.lock()->release_dial_target(conn_id);
    a.dial_failed_after(conn_id);
    std::exchange(a.dial_next_, nullptr)();
  }));
}

void RadioActor::central_send(const std::string& conn_id, std::vector<std::uint8_t> frame) {
  // From here until the answer, command() handles peers' writes at once instead of queueing them.
  central_writing_ = true;
  // at() throws for an unknown id; handle() has checked that the link exists. A failed write
  // reports the frame as discarded but keeps the link.
  stack_->write(central_links_.at(conn_id), std::move(frame), bound([conn_id](RadioActor& a, GattStatus st) {
    a.central_writing_ = false;
    if (auto error = gatt_status_error(st, "frame write")) {
      a.line(fmt::format("send_frame failed (central): {}", *error));
      if (auto c = a.core()) c->on_frame_discarded(conn_id);
    }
    a.done();
  }));
  // Peers' writes already waiting must not wait behind this one either.
  std::vector<PeripheralWrite> waiting;
  // Takes out just the writes, in their order: from Disconnect, write 1, StopScan, write 2, both
  // writes go and the two commands stay. They are handled after the loop, so nothing done to
  // queue_ meanwhile can upset the iterator.
  for (auto it = queue_.begin(); it != queue_.end();) {
    if (auto* w = std::get_if<PeripheralWrite>(&*it)) {
      waiting.push_back(std::move(*w));
      it = queue_.erase(it);
    } else {
      ++it;
    }
  }
  for (auto& w : waiting) take_peripheral_write(w);
}

// Removes the link from the shared list and the actor's map together; the result tells whether the
// map held it.
bool RadioActor::forget_central_link(const std::string& conn_id) {
  {
    auto list = cells_->central_links.lock();
    std::erase(*list, conn_id);
  }
  return central_links_.erase(conn_id) > 0;
}

void RadioActor::central_link_lost(const std::string& conn_id) {
  auto it = central_links_.find(conn_id);
  // A loss reported for a link already torn down ends here, without a second report.
  if (it == central_links_.end()) return done();
  const std::uint64_t address = it->second;
  forget_central_link(conn_id);
  line(fmt::format("central link {} dropped — resuming discovery", conn_id));
  log::debug(kTarget, "central link disconnected conn={} via=connection-status", first8(conn_id));
  stack_->disconnect(address);
  cells_->sightings.lock()->release_dial_target(conn_id);
  append(central_.dial_settled());
  effects_.push_back(Internal{Internal::Kind::ReportLinkLost, conn_id});
  run_effects([this] { done(); });
}

void RadioActor::radio_power(bool on) {
  line(fmt::format("Bluetooth radio state: powered_on={}", on));
  cells_->radio_off.store(!on);
  // Runs after the effects queued below. The phase report comes last, and on power-on it waits for
  // any renewed advertising.
  auto finish = [this, on] {
    // Powered on with no server and a beacon kept: advertise it again.
    auto phase = [this, on] {
      if (auto c = core()) c->on_radio_phase(on ? 0 : 1);
      done();
    };
    // Powering off sets server_state_ to 2, so an off and on cycle with a kept beacon comes
    // through here.
    if (on && server_state_ == 2 && last_beacon_) return advertise(*last_beacon_, phase);
    phase();
  };
  if (!on) {
    if (watcher_) {
      // Stopped directly, without waiting for the answer; a StopWatcher effect that follows finds
      // watcher_ false and passes on.
      watcher_ = false;
      stack_->stop_watcher(bound([](RadioActor& a, StackResult r) {
        if (r) a.line(fmt::format("watcher stop failed (ignored): {}", *r));
      }));
    }
    cells_->sightings.lock()->clear_recent();
    // The exchange empties the shared list and frees its lock within this statement, so the core
    // is called below without it held.
    std::vector<std::string> centrals = std::exchange(*cells_->central_links.lock(), {});
    for (const auto& conn_id : centrals) {
      auto it = central_links_.find(conn_id);
      if (it == central_links_.end()) continue;
      stack_->disconnect(it->second);
      // Erased before the core is told, so anything it checks or sends in response no longer finds
      // the link.
      central_links_.erase(it);
      cells_->sightings.lock()->release_dial_target(conn_id);
      log::debug(kTarget, "central link disconnected conn={} via=radio-off", first8(conn_id));
      if (auto c = core()) c->on_link_lost(conn_id);
    }
    if (server_state_ != 2) {
      // Only a server that is advertising needs the stop; one merely built goes straight to
      // release_server().
      if (server_state_ == 1) {
        line("stop_advertising (unpublish the control GATT service)");
        stack_->stop_advertising(bound([](RadioActor& a, StackResult r) {
          if (r) a.line(fmt::format("StopAdvertising failed (ignored): {}", *r));
        }));
      }
      server_state_ = 2;
      stack_->release_server();
      std::vector<std::string> peripherals = std::exchange(*cells_->peripheral_links.lock(), {});
      for (const auto& conn_id : peripherals) {
        sessions_.erase(conn_id);
        cells_->sightings.lock()->release_dial_target(conn_id);
        log::debug(kTarget, "peripheral link disconnected conn={} via=radio-off", first8(conn_id));
        if (auto c = core()) c->on_link_lost(conn_id);
      }
    }
  }
  // The argument is inverted because the central state takes "off", not "on".
  append(central_.radio_power(!on));
  if (on) {
    // Capabilities and the advertiser reset are reported here, ahead of the effects and so ahead
    // of the phase report in `finish`.
    apply_caps();
    if (auto c = core()) c->on_advertiser_reset();
  }
  run_effects(finish);
}

void RadioActor::apply_caps() {
  // Only 2 sets the first two fields; 1 and 0 both report {0, 0, 1, 0}.
  const bool peripheral = cells_->caps_byte.load() == 2;
  if (auto c = core())
    c->on_radio_caps(peripheral ? BleRadioCapsReport{1, 1, 1, 0} : BleRadioCapsReport{0, 0, 1, 0});
}

void RadioActor::on_advertisement(std::uint64_t address, std::int16_t rssi, const std::vector<AdSection>& sections) {
  auto beacon = find_beacon(sections);
  if (!beacon) return;
  const std::string conn_id = format_bt_address(address);
  // Noted before the strength is checked: a beacon with a reading of 0, 127 or -127 is not
  // reported to the core, yet still lets a later dial pass the sighting check. A reading of -60
  // does both.
  cells_->sightings.lock()->note_sighting(conn_id);
  if (rssi == 0 || rssi == 127 || rssi == -127) return;
  if (auto c = core()) c->on_sighting(conn_id, *beacon, rssi);
}

void RadioActor::on_watcher_stopped(bool with_error) {
  if (!with_error) return;
  line("advertisement watcher aborted (the radio went away) — degrading to radio-off");
  if (auto c = core()) c->on_scan_state(false);
  // The core hears of the scan's end at once, while the clean-up waits its turn in the queue and
  // follows the same path as a real power-off.
  command(RadioPower{false});
}

}  // namespace pn::desktop::ble_radio
