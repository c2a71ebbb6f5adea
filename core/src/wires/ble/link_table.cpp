/*
 * Keeps one row per peer key for BLE links and decides whether a new inbound link or dial fits
 * beside them. State changes go through `transition` and `end`, which log and publish them, while
 * the role state's methods update its scan and advertise flags and return the radio actions for
 * the caller to carry out. Nothing here takes a lock, so callers must serialize access, as the
 * link event code does by holding the role lock.
 */
#include "wires/ble/link_table.hpp"

#include <atomic>

#include "domain/sm/phase_listener.hpp"
#include "domain/sm/state_table.hpp"

namespace pn::wires::ble {

namespace {

// Starts at 1, which leaves 0 for rows that did not come from a dial, such as inbound ones.
std::atomic<std::uint64_t> g_dial_generations{1};

std::string state_print(std::optional<BleLinkState> s) {
  return s ? fmt::format("Some({})", link_state_name(*s)) : "None";
}

void announce(const std::string& key, std::optional<BleLinkState> from, std::optional<BleLinkState> to,
              std::int64_t held_ms, std::string_view cause) {
  sm::log_transition_line("ble_link", key, "", "", state_print(from), state_print(to), held_ms, cause);
  sm::publish_link_state(key, std::string(link_phase_text(to)));
}

}  // namespace

std::string_view link_state_name(BleLinkState s) {
  switch (s) {
    case BleLinkState::Dialing: return "Dialing";
    case BleLinkState::Up: return "Up";
    case BleLinkState::UpAuth: return "UpAuth";
    case BleLinkState::Unproven: return "Unproven";
    case BleLinkState::Abandoned: return "Abandoned";
  }
  return "Dialing";
}

std::string_view link_phase_text(std::optional<BleLinkState> s) {
  if (!s) return "down";
  switch (*s) {
    case BleLinkState::Dialing: return "dialing";
    case BleLinkState::Up: return "up";
    case BleLinkState::UpAuth:
    // Unproven publishes the same text as UpAuth, so a demotion shows in the log line but not in
    // the published phase.
    case BleLinkState::Unproven: return "up-auth";
    case BleLinkState::Abandoned: return "abandoned";
  }
  return "down";
}

bool is_live(BleLinkState s) {
  return s == BleLinkState::Up || s == BleLinkState::UpAuth || s == BleLinkState::Unproven;
}

std::uint64_t next_dial_generation() { return g_dial_generations.fetch_add(1); }

// Replaces the whole row, so a caller must pass on any hold or conn it wants kept. Up to Up keeps
// the old entry time and announces nothing, yet still takes the new fields and cause.
void BleLinkTable::transition(const std::string& key, BleLinkState state, RowFields fields, std::string_view cause) {
  const std::int64_t now = now_ms();
  std::optional<BleLinkState> from;
  std::int64_t held = 0;
  std::int64_t entered = now;
  if (auto it = rows_.find(key); it != rows_.end()) {
    from = it->second.state;
    held = sm::held_between(it->second.entered_ms, now);
    if (state == *from) entered = it->second.entered_ms;
  }
  rows_[key] =
      BleLinkRow{fields.dial_hold, std::move(fields.conn), fields.generation, fields.inbound, entered, state, std::string(cause)};
  if (from != state) announce(key, from, state, held, cause);
}

void BleLinkTable::end(const std::string& key, std::string_view cause) {
  auto it = rows_.find(key);
  if (it == rows_.end()) return;
  const BleLinkState from = it->second.state;
  const std::int64_t held = sm::held_between(it->second.entered_ms, now_ms());
  rows_.erase(it);
  announce(key, from, std::nullopt, held, cause);
}

// A row with a dial hold outlives its link as Abandoned, without its conn; it then fills no slot
// but still makes `is_busy` true until `release_hold` erases it. Other rows are erased at once.
void BleLinkTable::link_end(const std::string& key, std::string_view cause) {
  if (holds_dial(key)) {
    const auto hold = rows_.at(key).dial_hold;
    transition(key, BleLinkState::Abandoned, RowFields{hold, std::nullopt, 0, false}, "link-end-holds-dial");
    return;
  }
  end(key, cause);
}

bool BleLinkTable::demote(const std::string& key, std::string_view cause) {
  const auto* r = row(key);
  if (!r || r->state != BleLinkState::UpAuth) return false;
  transition(key, BleLinkState::Unproven, RowFields{r->dial_hold, r->conn, r->generation, r->inbound}, cause);
  return true;
}

const BleLinkRow* BleLinkTable::row(const std::string& key) const {
  auto it = rows_.find(key);
  return it == rows_.end() ? nullptr : &it->second;
}

std::optional<BleLinkState> BleLinkTable::state_of(const std::string& key) const {
  const auto* r = row(key);
  return r ? std::optional(r->state) : std::nullopt;
}

bool BleLinkTable::inbound_live(const std::string& key) const {
  const auto* r = row(key);
  return r && r->inbound && is_live(r->state);
}

bool BleLinkTable::holds_dial(const std::string& key) const {
  const auto* r = row(key);
  return r && r->dial_hold.has_value();
}

bool BleLinkTable::release_hold(const std::string& key) {
  auto it = rows_.find(key);
  if (it == rows_.end() || !it->second.dial_hold) return false;
  if (it->second.state == BleLinkState::Abandoned) end(key, "hold-released");
  else it->second.dial_hold.reset();
  return true;
}

// A dial takes its slot from the moment it starts. With one Dialing row, one inbound Up row and
// one Abandoned row this gives 1, and `count_live` gives 2.
std::size_t BleLinkTable::count_central() const {
  std::size_t n = 0;
  for (const auto& [k, r] : rows_) n += r.state != BleLinkState::Abandoned && !r.inbound;
  return n;
}

std::size_t BleLinkTable::count_live() const {
  std::size_t n = 0;
  for (const auto& [k, r] : rows_) n += r.state != BleLinkState::Abandoned;
  return n;
}

bool BleLinkTable::is_busy() const {
  for (const auto& [k, r] : rows_)
    if (r.state == BleLinkState::Dialing || r.dial_hold) return true;
  return false;
}

std::vector<std::string> BleLinkTable::inbound_conns() const {
  std::vector<std::string> out;
  for (const auto& [k, r] : rows_)
    if (r.inbound && is_live(r.state) && r.conn) out.push_back(*r.conn);
  return out;
}

Status BleLinkTable::admit_inbound(const std::string& key, const std::string& conn, std::size_t cap) {
  // Runs before the checks, so a stale row of another peer on this conn cannot use up the cap. It
  // is not undone when the link is then refused.
  sweep_reused_conn(key, conn);
  if (auto s = state_of(key); s && *s != BleLinkState::Abandoned)
    return fail(ErrorKind::Transport, "a GATT link to this peer is already active (cross-connect)");
  if (count_live() < cap) {
    bind_up(key, conn, "inbound");
    return {};
  }
  return fail(ErrorKind::Transport, "max concurrent BLE links reached ({})", cap);
}

// Checks no cap; that is left to the caller. The hold is copied out first because `end` erases the
// row, and a live predecessor is announced as down before the new link comes up.
void BleLinkTable::bind_up(const std::string& key, const std::string& conn, std::string_view cause) {
  std::optional<std::int64_t> hold;
  if (const auto* r = row(key)) {
    hold = r->dial_hold;
    if (is_live(r->state)) end(key, "readmitted");
  }
  transition(key, BleLinkState::Up, RowFields{hold, conn, 0, true}, cause);
}

void BleLinkTable::sweep_reused_conn(const std::string& key, const std::string& conn) {
  // Keys are gathered first, since `link_end` may erase rows and must not do so during the walk.
  std::vector<std::string> stale;
  for (const auto& [k, r] : rows_)
    if (k != key && is_live(r.state) && r.conn == conn) stale.push_back(k);
  for (const auto& k : stale) link_end(k, "reconnected");
}

// A refusal changes neither the table nor the scan flag. An Abandoned row does not block a new
// dial, and the fresh generation lets a waiter tell its own dial from a later one.
Result<RadioActions> BleRoleState::admit_dial(const std::string& key) {
  if (auto s = links.state_of(key); s && *s != BleLinkState::Abandoned)
    return fail(ErrorKind::Transport, "a GATT link to this peer is already active (per-peer rule)");
  if (links.count_central() >= max_central)
    return fail(ErrorKind::Transport, "max central BLE links reached ({})", max_central);
  if (links.count_live() >= link_cap())
    return fail(ErrorKind::Transport, "max concurrent BLE links reached ({})", link_cap());
  links.transition(key, BleLinkState::Dialing, RowFields{std::nullopt, std::nullopt, next_dial_generation(), false},
                   "dial");
  scanning = false;
  return RadioActions{RadioAction::StopScan};
}

// Asks for a scan even when one is already flagged as running, unlike `resume_scan_actions`, which
// also leaves advertising alone.
RadioActions BleRoleState::idle_radio_actions(bool busy) {
  if (busy) return {};
  RadioActions out{RadioAction::StartScan};
  scanning = true;
  if (advertise_when_idle) {
    advertising = true;
    out.push_back(RadioAction::StartAdvertising);
  }
  return out;
}

RadioActions BleRoleState::resume_scan_actions(bool busy) {
  if (busy || scanning) return {};
  scanning = true;
  return {RadioAction::StartScan};
}

bool BleRoleState::no_link_slot_left() const {
  if (links.count_live() >= link_cap()) return true;
  // Only links that are up count against the central limit here, whereas `admit_dial` counts dials
  // too. With a limit of 2, one dialled link up and one still dialing, this test finds room but a
  // further dial is refused.
  std::size_t central_live = 0;
  for (const auto& [k, r] : links.rows()) central_live += is_live(r.state) && !r.inbound;
  return central_live >= max_central;
}

}  // namespace pn::wires::ble
