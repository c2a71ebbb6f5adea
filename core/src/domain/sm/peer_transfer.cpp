/*
 * Tracks transfer rows by peer, role and session, and answers events with lists of outcomes. Row
 * changes go through apply or remove, which alter the table and draw the phase record under its
 * lock, then log and publish after releasing it. Event cases that remove rows therefore collect
 * keys under the lock first and call remove afterwards. Deferred generations sit in a second map
 * with its own lock, which is taken here only once the table lock is free. RowGuard and the
 * session handle built by arm tie a row's lifetime to an object.
 */
#include "domain/sm/peer_transfer.hpp"

#include <algorithm>
#include <atomic>
#include <tuple>

namespace pn::sm {
namespace {

using State = PeerTransferSpec::State;
using Key = PeerTransferTable::Key;
using Code = PeerTransferOutcomeCode;

// Sender sorts before Receiver by enumerator order, and sessions compare as text, so "~10" comes
// before "~2".
bool key_less(const Key& a, const Key& b) {
  return std::tie(a.id, a.role, a.session) < std::tie(b.id, b.role, b.session);
}

// Leaves the text absent, which under the defaulted equality differs from an empty text.
PeerTransferOutcome out(Code c) { return {c, std::nullopt}; }
PeerTransferOutcome out(Code c, std::string text) { return {c, std::move(text)}; }

// Read in both directions, kind to name and name to kind. The names also serve as cause text for
// removals, so renaming one changes what is logged too.
constexpr std::pair<PeerTransferEventKind, std::string_view> kEventNames[] = {
    {PeerTransferEventKind::End, "end"},
    {PeerTransferEventKind::Unpair, "unpair"},
    {PeerTransferEventKind::Block, "block"},
    {PeerTransferEventKind::NackOwnReply, "nack-own-reply"},
    {PeerTransferEventKind::NackForeign, "nack-foreign"},
    {PeerTransferEventKind::ConsentTick, "consent-tick"},
    {PeerTransferEventKind::NegotiationTick, "negotiation-tick"},
    {PeerTransferEventKind::Stalled, "stalled"},
    {PeerTransferEventKind::ManifestDone, "manifest-done"},
    {PeerTransferEventKind::LinkDropped, "link-dropped"},
    {PeerTransferEventKind::Accept, "accept"},
    {PeerTransferEventKind::Sweep, "sweep"},
    {PeerTransferEventKind::Consented, "consented"},
    {PeerTransferEventKind::Cleared, "cleared"},
};

}  // namespace

std::string_view PeerTransferSpec::state_name(State s) {
  switch (s) {
    case State::Negotiating: return "Negotiating";
    case State::DecidingPath: return "DecidingPath";
    case State::AwaitingConsent: return "AwaitingConsent";
    case State::Active: return "Active";
  }
  return "?";
}

std::string_view PeerTransferSpec::role_text(TransferRole r) { return r == TransferRole::Sender ? "sender" : "receiver"; }

std::string_view PeerTransferEvent::name() const {
  for (const auto& [k, n] : kEventNames)
    if (k == kind) return n;
  return "?";
}

// The match is exact, including case and hyphens; an unknown name gives nullopt.
std::optional<PeerTransferEventKind> peer_transfer_event_from_name(std::string_view name) {
  for (const auto& [k, n] : kEventNames)
    if (n == name) return k;
  return std::nullopt;
}

PeerTransferEvent PeerTransferEvent::end(std::optional<std::string> s) {
  return {PeerTransferEventKind::End, std::move(s)};
}
PeerTransferEvent PeerTransferEvent::unpair() { return {PeerTransferEventKind::Unpair}; }
PeerTransferEvent PeerTransferEvent::block() { return {PeerTransferEventKind::Block}; }
PeerTransferEvent PeerTransferEvent::nack_own_reply() { return {PeerTransferEventKind::NackOwnReply}; }
PeerTransferEvent PeerTransferEvent::nack_foreign(std::uint64_t g) {
  PeerTransferEvent e{PeerTransferEventKind::NackForeign};
  e.generation = g;
  return e;
}
PeerTransferEvent PeerTransferEvent::consent_tick(std::int64_t t) {
  PeerTransferEvent e{PeerTransferEventKind::ConsentTick};
  e.tick_ms = t;
  return e;
}
PeerTransferEvent PeerTransferEvent::negotiation_tick(std::int64_t t) {
  PeerTransferEvent e{PeerTransferEventKind::NegotiationTick};
  e.tick_ms = t;
  return e;
}
PeerTransferEvent PeerTransferEvent::stalled(std::string s) { return {PeerTransferEventKind::Stalled, std::move(s)}; }
PeerTransferEvent PeerTransferEvent::manifest_done(std::string s) {
  return {PeerTransferEventKind::ManifestDone, std::move(s)};
}
PeerTransferEvent PeerTransferEvent::link_dropped(std::string s) {
  return {PeerTransferEventKind::LinkDropped, std::move(s)};
}
PeerTransferEvent PeerTransferEvent::accept(bool link_up) {
  PeerTransferEvent e{PeerTransferEventKind::Accept};
  e.link_up = link_up;
  return e;
}
PeerTransferEvent PeerTransferEvent::sweep() { return {PeerTransferEventKind::Sweep}; }
PeerTransferEvent PeerTransferEvent::consented() { return {PeerTransferEventKind::Consented}; }
PeerTransferEvent PeerTransferEvent::cleared(std::uint64_t g) {
  PeerTransferEvent e{PeerTransferEventKind::Cleared};
  e.generation = g;
  return e;
}

std::string_view outcome_name(Code code) {
  switch (code) {
    case Code::Yes: return "Yes";
    case Code::No: return "No";
    case Code::Released: return "Released";
    case Code::WithdrawCard: return "WithdrawCard";
    case Code::ApplyNow: return "ApplyNow";
    case Code::Defer: return "Defer";
    case Code::CardExpired: return "CardExpired";
    case Code::RedialOnce: return "RedialOnce";
    case Code::RedialBeforeStart: return "RedialBeforeStart";
    case Code::NoFlows: return "NoFlows";
    case Code::FlowsRunning: return "FlowsRunning";
  }
  return "?";
}

bool has_outcome(const PeerTransferOutcomes& outcomes, const PeerTransferOutcome& wanted) {
  return std::find(outcomes.begin(), outcomes.end(), wanted) != outcomes.end();
}

// Looks for an outcome without text, so asking for WithdrawCard does not find a WithdrawCard that
// carries a card id. Use the overload above with the text for those.
bool has_outcome(const PeerTransferOutcomes& outcomes, Code code) { return has_outcome(outcomes, out(code)); }

// An empty list is not busy, so an event naming an unknown session does not read as a running
// transfer.
bool is_busy(const PeerTransferOutcomes& outcomes) {
  return has_outcome(outcomes, Code::No) || has_outcome(outcomes, Code::Defer) ||
         has_outcome(outcomes, Code::FlowsRunning);
}

// ---------------------------------------------------------------------------

PeerTransferTable::PeerTransferTable(std::shared_ptr<Clock> clock) : table_(std::move(clock)) {}

// The caller must hold the table lock, as the signature's Locked argument shows. The highest state
// wins by enumerator order, so reordering State would change the phases: a peer with one
// DecidingPath row and one AwaitingConsent row reports AwaitingConsent. No rows gives Idle.
PeerPhase PeerTransferTable::phase_locked(const Table::Locked& rows, std::string_view peer) {
  std::optional<State> highest;
  for (const auto& [key, row] : rows.rows())
    if (key.id == peer && (!highest || row.state > *highest)) highest = row.state;
  if (!highest) return PeerPhase::Idle;
  switch (*highest) {
    case State::Negotiating:
    case State::DecidingPath: return PeerPhase::Negotiating;
    case State::AwaitingConsent: return PeerPhase::AwaitingConsent;
    case State::Active: return PeerPhase::Active;
  }
  return PeerPhase::Idle;
}

// The phase and its generation are taken under the lock, so generations
// follow the order of the changes.
std::optional<PeerTransferTable::Change> PeerTransferTable::change_locked(Table::Locked& rows,
                                                                          std::optional<Transition> t) {
  // No transition means nothing changed, so no generation is drawn and the caller publishes
  // nothing.
  if (!t) return std::nullopt;
  // Built before the next line moves the transition away, because it reads the peer id from it.
  // The row change is already in place, so removing a peer's last row yields Idle here.
  TransferPhaseRecord phase{t->key.id, phase_locked(rows, t->key.id), next_phase_generation()};
  return Change{std::move(*t), std::move(phase)};
}

// Runs without the table lock, so two threads may publish in the opposite order to their changes;
// the generation in each record tells which is newer.
void PeerTransferTable::finish(const Change& c) {
  Table::log_transition(c.transition);
  publish_phase_record(c.phase);
}

std::optional<PeerTransferTable::Transition> PeerTransferTable::apply(const Key& key, State state,
                                                                      std::optional<std::string> external_id,
                                                                      std::string_view cause) {
  std::optional<Change> c;
  {
    auto rows = table_.lock();
    c = change_locked(rows, rows.apply(key, state, PeerTransferExtras{std::move(external_id), 0}, cause));
  }
  if (!c) return std::nullopt;
  finish(*c);
  return c->transition;
}

// Same pattern as apply. It takes the table lock itself, so callers here release theirs first.
std::optional<PeerTransferTable::Transition> PeerTransferTable::remove(const Key& key, std::string_view cause) {
  std::optional<Change> c;
  {
    auto rows = table_.lock();
    c = change_locked(rows, rows.remove(key, cause));
  }
  if (!c) return std::nullopt;
  finish(*c);
  return c->transition;
}

// Returns copies, which stay usable after the lock is released, in a fixed order. Removals and the
// card outcomes built from them follow that order.
std::vector<Key> PeerTransferTable::keys_of(const Table::Locked& rows, std::string_view peer) const {
  std::vector<Key> keys;
  for (const auto& [key, row] : rows.rows())
    if (key.id == peer) keys.push_back(key);
  std::sort(keys.begin(), keys.end(), key_less);
  return keys;
}

// Matches either role. It locks the table itself, so apply_event calls it before any case takes
// the lock.
bool PeerTransferTable::has_session(std::string_view peer, const std::string& session) {
  auto rows = table_.lock();
  for (const auto& [key, row] : rows.rows())
    if (key.id == peer && key.session == session) return true;
  return false;
}

// Covers all of the peer's rows, even when an End names one session; the session is checked by
// apply_event beforehand. With one receiver row awaiting consent under external id "s1", End gives
// Released, WithdrawCard "s1", Yes, while Unpair gives WithdrawCard "s1", Yes. A peer without rows
// still gets Yes.
PeerTransferOutcomes PeerTransferTable::end_unpair_block(std::string_view peer, const PeerTransferEvent& event) {
  std::vector<Key> doomed;
  std::vector<std::string> cards;
  {
    auto rows = table_.lock();
    const auto keys = keys_of(rows, peer);
    // A separate pass before anything is collected: a single Active row refuses the whole event,
    // leaving the other rows and their cards in place.
    for (const auto& k : keys)
      if (rows.find(k)->state == State::Active) return {out(Code::No)};
    for (const auto& k : keys) {
      const auto* row = rows.find(k);
      // Only a receiver row awaiting consent with an external id has a card to withdraw; the id is
      // copied because the row is removed below.
      if (k.role == TransferRole::Receiver && row->state == State::AwaitingConsent && row->extras.external_id)
        cards.push_back(*row->extras.external_id);
      doomed.push_back(k);
    }
  }
  for (const auto& k : doomed) remove(k, peer_transfer_cause::kTerminal);
  PeerTransferOutcomes result;
  if (event.kind == PeerTransferEventKind::End) result.push_back(out(Code::Released));
  for (auto& c : cards) result.push_back(out(Code::WithdrawCard, std::move(c)));
  result.push_back(out(Code::Yes));
  return result;
}

PeerTransferOutcomes PeerTransferTable::apply_event(std::string_view peer, const PeerTransferEvent& event) {
  using K = PeerTransferEventKind;
  const std::string_view cause = event.name();

  // End counts only when it carries a session. LinkDropped also carries one but is left out, since
  // its own case answers Yes for a missing row.
  const bool names_session = (event.kind == K::End && event.session_id) || event.kind == K::Stalled ||
                             event.kind == K::ManifestDone;
  if (names_session) {
    const std::string session = event.session_id.value_or("");
    if (!has_session(peer, session)) {
      log_unknown_row_line(PeerTransferSpec::kName, peer, session, cause);
      // The empty list says the event matched nothing, as distinct from No, which is a refusal.
      return {};
    }
  }

  switch (event.kind) {
    case K::End:
    case K::Unpair:
    case K::Block: return end_unpair_block(peer, event);

    // Applies at once only if the peer has no rows, or just sender rows without an external id.
    // One receiver row, or one sender row with an external id, is enough to defer.
    case K::NackOwnReply: {
      auto rows = table_.lock();
      for (const auto& [key, row] : rows.rows())
        if (key.id == peer && (key.role != TransferRole::Sender || row.extras.external_id)) return {out(Code::Defer)};
      return {out(Code::ApplyNow)};
    }

    case K::NackForeign: {
      bool has_rows = false;
      {
        auto rows = table_.lock();
        has_rows = !keys_of(rows, peer).empty();
      }
      // With no flows there is nothing to wait for, so no deferral is stored.
      if (!has_rows) return {out(Code::ApplyNow)};
      auto map = deferrals_.lock();
      auto it = map->find(peer);
      // A known peer's generation is replaced even when the map is full; the limit only stops new
      // peers from being added. The latest generation is the one a later Cleared must match.
      if (it != map->end()) {
        it->second = event.generation;
      } else if (map->size() < kMaxUnknownPeerDeferrals) {
        map->emplace(std::string(peer), event.generation);
      }
      return {out(Code::Defer)};
    }

    case K::ConsentTick: {
      std::vector<std::pair<Key, std::optional<std::string>>> stale;
      {
        auto rows = table_.lock();
        for (const auto& k : keys_of(rows, peer)) {
          const auto* row = rows.find(k);
          // Sender rows do not expire here. The comparison is inclusive: a hold of exactly
          // 1'800'000 ms is stale, 1'799'999 is not.
          if (k.role == TransferRole::Receiver && row->state == State::AwaitingConsent &&
              held_between(row->since_ms, event.tick_ms) >= kConsentStaleMs)
            stale.emplace_back(k, row->extras.external_id);
        }
      }
      PeerTransferOutcomes result;
      // Each stale row contributes its own Released, preceded by CardExpired when it has an
      // external id. Two rows, the first with id "a" and the second with none, give CardExpired
      // "a", Released, Released.
      for (auto& [k, ext] : stale) {
        remove(k, peer_transfer_cause::kConsentCardExpired);
        if (ext) result.push_back(out(Code::CardExpired, std::move(*ext)));
        result.push_back(out(Code::Released));
      }
      return result;
    }

    case K::NegotiationTick: {
      std::vector<Key> stale;
      {
        auto rows = table_.lock();
        for (const auto& k : keys_of(rows, peer)) {
          const auto* row = rows.find(k);
          // Both roles qualify, but only in Negotiating; a row in DecidingPath is left alone
          // however long it is held.
          if (row->state == State::Negotiating && held_between(row->since_ms, event.tick_ms) >= kNegotiationStaleMs)
            stale.push_back(k);
        }
      }
      bool removed = false;
      // The call to remove must stay on the left of the "or": with the operands swapped, the first
      // success would short-circuit the rest and leave the other stale rows in the table.
      for (const auto& k : stale) removed = remove(k, peer_transfer_cause::kNegotiationStuck).has_value() || removed;
      if (!removed) return {};
      return {out(Code::Released), out(Code::Yes)};
    }

    case K::Stalled:
    case K::ManifestDone: {
      std::vector<Key> doomed;
      {
        auto rows = table_.lock();
        // Sender and receiver rows can share a session text, so more than one key may match.
        for (const auto& k : keys_of(rows, peer))
          if (k.session == *event.session_id) doomed.push_back(k);
      }
      for (const auto& k : doomed) remove(k, cause);
      return {out(Code::Released)};
    }

    case K::LinkDropped: {
      if (!event.session_id) return {out(Code::Yes)};
      auto rows = table_.lock();
      // Only the sender side re-dials, hence the fixed role in the key. The pointer is used while
      // the lock is held.
      auto* row = rows.find_mut(Key{std::string(peer), TransferRole::Sender, *event.session_id});
      if (row == nullptr || row->state != State::Negotiating) return {out(Code::Yes)};
      // Stops at 255 because the 8-bit counter would otherwise wrap to 0 and reach 1 again,
      // granting a second re-dial. The first drop moves 0 to 1 and gives RedialOnce; the second
      // moves it to 2 and gives Yes.
      if (row->extras.redials < 255) ++row->extras.redials;
      return {out(row->extras.redials == 1 ? Code::RedialOnce : Code::Yes)};
    }

    case K::Accept: {
      auto rows = table_.lock();
      // A re-dial is asked for only when rows exist and the link is down; without rows the answer
      // is Yes whatever the link.
      if (!keys_of(rows, peer).empty() && !event.link_up) return {out(Code::RedialBeforeStart)};
      return {out(Code::Yes)};
    }

    case K::Sweep: {
      auto rows = table_.lock();
      return {out(keys_of(rows, peer).empty() ? Code::NoFlows : Code::FlowsRunning)};
    }

    case K::Consented: {
      auto rows = table_.lock();
      for (const auto& [key, row] : rows.rows())
        if (key.id == peer && row.state == State::Active) return {out(Code::Yes)};
      return {out(Code::No)};
    }

    // Completes what NackForeign deferred. While rows remain the stored generation is kept for a
    // later Cleared. Once they are gone the entry is erased whether or not it matches: with 7
    // stored, Cleared 5 returns an empty list, and a following Cleared 7 finds nothing.
    case K::Cleared: {
      {
        auto rows = table_.lock();
        if (!keys_of(rows, peer).empty()) return {};
      }
      auto map = deferrals_.lock();
      auto it = map->find(peer);
      if (it == map->end()) return {};
      const bool matches = it->second == event.generation;
      map->erase(it);
      if (matches) return {out(Code::ApplyNow)};
      return {};
    }
  }
  return {};
}

PhaseReceiver PeerTransferTable::register_listener() {
  auto [listener, receiver] = phase_channel();
  // Installed before the snapshot, so a change made in between still reaches the new queue. Taking
  // the snapshot first would lose such a change.
  set_phase_listener(std::move(listener));
  std::vector<TransferPhaseRecord> current;
  {
    auto rows = table_.lock();
    std::vector<std::string> peers;
    for (const auto& [key, row] : rows.rows()) peers.push_back(key.id);
    std::sort(peers.begin(), peers.end());
    // unique drops adjacent duplicates only, which is why the ids are sorted first.
    peers.erase(std::unique(peers.begin(), peers.end()), peers.end());
    for (auto& p : peers) {
      // Computed before the next line moves the id out of p.
      const PeerPhase phase = phase_locked(rows, p);
      current.push_back(TransferPhaseRecord{std::move(p), phase, next_phase_generation()});
    }
  }
  for (auto& r : current) publish_phase_record(std::move(r));
  // The explicit move is needed because a structured binding is not moved implicitly on return.
  return std::move(receiver);
}

PeerPhase PeerTransferTable::phase_of(std::string_view peer) {
  auto rows = table_.lock();
  return phase_locked(rows, peer);
}

// A copy of the table at one moment, sorted after the lock is released; later changes do not show
// in it.
std::vector<PeerTransferTable::RowView> PeerTransferTable::rows() {
  std::vector<RowView> out;
  {
    auto rows = table_.lock();
    for (const auto& [key, row] : rows.rows()) out.push_back(RowView{key, row.state, row.since_ms, row.extras});
  }
  std::sort(out.begin(), out.end(), [](const RowView& a, const RowView& b) { return key_less(a.key, b.key); });
  return out;
}

std::size_t PeerTransferTable::deferrals() { return deferrals_.lock()->size(); }

// ---------------------------------------------------------------------------

RowGuard::RowGuard(std::shared_ptr<PeerTransferTable> table, PeerTransferTable::Key key,
                   std::optional<PeerTransferTable::State> remembered)
    : table_(std::move(table)), key_(std::move(key)), remembered_(remembered) {}

RowGuard& RowGuard::operator=(RowGuard&& other) noexcept {
  if (this != &other) {
    // Settles the row this guard already holds; overwriting the key without this would leave that
    // row in the table with no guard.
    fire();
    table_ = std::move(other.table_);
    // Empties the source, so its destructor leaves the row alone.
    key_ = std::exchange(other.key_, std::nullopt);
    remembered_ = other.remembered_;
  }
  return *this;
}

RowGuard::~RowGuard() { fire(); }

// Leaves the key empty, so a guard acts on its row at most once.
std::optional<PeerTransferTable::Key> RowGuard::take() { return std::exchange(key_, std::nullopt); }

void RowGuard::fire() {
  auto key = take();
  // The table check matters after a move construction: the moved-from optional still counts as
  // holding a key, but its table pointer is null.
  if (!key || !table_) return;
  if (remembered_) {
    table_->apply(*key, *remembered_, key->session, peer_transfer_cause::kGuardRestore);
  } else {
    table_->remove(*key, peer_transfer_cause::kGuardDrop);
  }
}

// The guard stays armed, so dropping the handle after this still removes the now Active row.
void PeerTransferSession::set() {
  table_->apply(key_, PeerTransferTable::State::Active, key_.session, peer_transfer_cause::kSet);
}

// The guard keeps its key, so dropping the handle asks for the removal again; a remove that
// reports no change logs and publishes nothing.
void PeerTransferSession::clear() { table_->remove(key_, peer_transfer_cause::kClear); }

PeerTransferSession arm(std::shared_ptr<PeerTransferTable> table, std::string peer, TransferRole role,
                        std::optional<std::string> session_id, PeerTransferTable::State first_state) {
  // Atomic and shared by all tables in the process, so concurrent calls get different numbers.
  static std::atomic<std::uint64_t> local_sessions{0};
  // Copied before the id is moved into the session text below.
  std::optional<std::string> external = session_id;
  std::string session;
  if (session_id) {
    session = std::move(*session_id);
  } else {
    session = "~";
    // fetch_add returns the value before the increment, so the first local session is "~1".
    session += std::to_string(local_sessions.fetch_add(1) + 1);
  }
  PeerTransferTable::Key key{std::move(peer), role, std::move(session)};
  // The row is applied before the handle exists; the table pointer and key are moved into the
  // handle only afterwards.
  table->apply(key, first_state, std::move(external), peer_transfer_cause::kArm);
  return PeerTransferSession(std::move(table), std::move(key));
}

}  // namespace pn::sm
