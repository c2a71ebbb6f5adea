#pragma once
// The peer_transfer table: the running transfer flows with each peer. The
// sessions services apply its rows; other services ask its event engine
// before they tear down, spare, defer or re-dial work with a peer. Every
// change is logged and published as the peer's coarse phase.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "domain/named_mutex.hpp"
#include "domain/sm/phase_listener.hpp"
#include "domain/sm/state_table.hpp"

namespace pn::sm {

enum class TransferRole : std::uint8_t { Sender, Receiver };

struct PeerTransferExtras {
  std::optional<std::string> external_id;  // the session id that came from outside
  std::uint8_t redials = 0;                // link drops answered with a re-dial
};

struct PeerTransferSpec {
  static constexpr std::string_view kName = "peer_transfer";
  enum class State : std::uint8_t { Negotiating, DecidingPath, AwaitingConsent, Active };
  static std::string_view state_name(State s);
  using Role = TransferRole;
  static std::string_view role_text(TransferRole r);  // "sender", "receiver"
  using Session = std::string;
  using Extras = PeerTransferExtras;
  // A present row keeps its external id and redials.
  static void merge(Extras&, Extras&&) {}
};

inline constexpr std::size_t kMaxUnknownPeerDeferrals = 32;
inline constexpr std::int64_t kNegotiationStaleMs = 90'000;
inline constexpr std::int64_t kConsentStaleMs = 1'800'000;

namespace peer_transfer_cause {
inline constexpr std::string_view kArm = "arm";
inline constexpr std::string_view kSet = "set";
inline constexpr std::string_view kClear = "clear";
inline constexpr std::string_view kGuardDrop = "guard-drop";
inline constexpr std::string_view kGuardRestore = "guard-restore";
inline constexpr std::string_view kTerminal = "terminal";
inline constexpr std::string_view kConsentCardExpired = "consent-card-expired";
inline constexpr std::string_view kNegotiationStuck = "negotiation-stuck";
}  // namespace peer_transfer_cause

enum class PeerTransferEventKind : std::uint8_t {
  End = 0,
  Unpair = 1,
  Block = 2,
  NackOwnReply = 3,
  NackForeign = 4,
  ConsentTick = 5,
  NegotiationTick = 6,
  Stalled = 7,
  ManifestDone = 8,
  LinkDropped = 9,
  Accept = 10,
  Sweep = 11,
  Consented = 12,
  Cleared = 13,
};

struct PeerTransferEvent {
  PeerTransferEventKind kind;
  std::optional<std::string> session_id;  // end (optional), stalled, manifest-done, link-dropped
  std::uint64_t generation = 0;           // nack-foreign, cleared
  std::int64_t tick_ms = 0;               // consent-tick, negotiation-tick (monotonic)
  bool link_up = false;                   // accept

  // The event's name, which is also the cause text of what it changes.
  std::string_view name() const;

  static PeerTransferEvent end(std::optional<std::string> session = {});
  static PeerTransferEvent unpair();
  static PeerTransferEvent block();
  static PeerTransferEvent nack_own_reply();
  static PeerTransferEvent nack_foreign(std::uint64_t generation);
  static PeerTransferEvent consent_tick(std::int64_t tick_ms);
  static PeerTransferEvent negotiation_tick(std::int64_t tick_ms);
  static PeerTransferEvent stalled(std::string session);
  static PeerTransferEvent manifest_done(std::string session);
  static PeerTransferEvent link_dropped(std::string session);
  static PeerTransferEvent accept(bool link_up);
  static PeerTransferEvent sweep();
  static PeerTransferEvent consented();
  static PeerTransferEvent cleared(std::uint64_t generation);
};

std::optional<PeerTransferEventKind> peer_transfer_event_from_name(std::string_view name);

enum class PeerTransferOutcomeCode : std::uint8_t {
  Yes = 0,
  No = 1,
  Released = 2,
  WithdrawCard = 3,
  ApplyNow = 4,
  Defer = 5,
  CardExpired = 6,
  RedialOnce = 7,
  RedialBeforeStart = 8,
  NoFlows = 9,
  FlowsRunning = 10,
};

std::string_view outcome_name(PeerTransferOutcomeCode code);

struct PeerTransferOutcome {
  PeerTransferOutcomeCode code;
  std::optional<std::string> text;  // WithdrawCard and CardExpired: a consent card's external id
  bool operator==(const PeerTransferOutcome&) const = default;
};
using PeerTransferOutcomes = std::vector<PeerTransferOutcome>;

// Whether the list holds the outcome (one with a text matches the same text only).
bool has_outcome(const PeerTransferOutcomes& outcomes, const PeerTransferOutcome& wanted);
bool has_outcome(const PeerTransferOutcomes& outcomes, PeerTransferOutcomeCode code);
// No, Defer and FlowsRunning: a transfer with the peer is in progress.
bool is_busy(const PeerTransferOutcomes& outcomes);

class PeerTransferTable {
 public:
  using Table = StateTable<PeerTransferSpec>;
  using State = PeerTransferSpec::State;
  using Key = Table::Key;
  using Transition = Table::Transition;

  explicit PeerTransferTable(std::shared_ptr<Clock> clock = system_clock());
  PeerTransferTable(const PeerTransferTable&) = delete;
  PeerTransferTable& operator=(const PeerTransferTable&) = delete;

  // A new row takes the external id given; a present row keeps its own.
  // Each change is logged and published once the lock is released.
  std::optional<Transition> apply(const Key& key, State state, std::optional<std::string> external_id,
                                  std::string_view cause);
  std::optional<Transition> remove(const Key& key, std::string_view cause);

  PeerTransferOutcomes apply_event(std::string_view peer, const PeerTransferEvent& event);

  // Puts a fresh queue into the phase listener slot, then publishes the
  // current phase of every peer in the table, once each, ascending id.
  PhaseReceiver register_listener();

  PeerPhase phase_of(std::string_view peer);

  struct RowView {
    Key key;
    State state;
    std::int64_t since_ms;
    PeerTransferExtras extras;
  };
  // Sorted by peer, role, session.
  std::vector<RowView> rows();
  std::size_t deferrals();
  Clock& clock() { return table_.clock(); }

 private:
  struct Change {
    Transition transition;
    TransferPhaseRecord phase;
  };
  static PeerPhase phase_locked(const Table::Locked& rows, std::string_view peer);
  static void finish(const Change& c);
  std::optional<Change> change_locked(Table::Locked& rows, std::optional<Transition> t);
  std::vector<Key> keys_of(const Table::Locked& rows, std::string_view peer) const;

  PeerTransferOutcomes end_unpair_block(std::string_view peer, const PeerTransferEvent& event);
  bool has_session(std::string_view peer, const std::string& session);

  Table table_;
  Mutex<std::map<std::string, std::uint64_t, std::less<>>> deferrals_{"unknown peer deferrals lock"};
};

// Owns an optional row key of the table. Dropped while holding it, it
// removes the row ("guard-drop"), or with a remembered state applies the row
// back to it ("guard-restore", the session as external id).
class RowGuard {
 public:
  RowGuard() = default;
  RowGuard(std::shared_ptr<PeerTransferTable> table, PeerTransferTable::Key key,
           std::optional<PeerTransferTable::State> remembered = std::nullopt);
  RowGuard(RowGuard&& other) noexcept = default;
  RowGuard& operator=(RowGuard&& other) noexcept;
  RowGuard(const RowGuard&) = delete;
  RowGuard& operator=(const RowGuard&) = delete;
  ~RowGuard();

  // Takes the key out; the guard then does nothing when dropped.
  std::optional<PeerTransferTable::Key> take();
  const std::optional<PeerTransferTable::Key>& key() const { return key_; }

 private:
  void fire();
  std::shared_ptr<PeerTransferTable> table_;
  std::optional<PeerTransferTable::Key> key_;
  std::optional<PeerTransferTable::State> remembered_;
};

// A sessions-service handle on its row; dropping it drops the row.
class PeerTransferSession {
 public:
  const PeerTransferTable::Key& key() const { return key_; }
  const std::string& session_id() const { return key_.session; }
  // The row becomes Active with the session id as external id.
  void set();
  // The row is removed.
  void clear();

 private:
  friend PeerTransferSession arm(std::shared_ptr<PeerTransferTable>, std::string, TransferRole,
                                 std::optional<std::string>, PeerTransferTable::State);
  PeerTransferSession(std::shared_ptr<PeerTransferTable> table, PeerTransferTable::Key key)
      : table_(table), key_(key), guard_(std::move(table), std::move(key)) {}
  std::shared_ptr<PeerTransferTable> table_;
  PeerTransferTable::Key key_;
  RowGuard guard_;
};

// Applies the session's row in its first state ("arm"). Without a session
// id the session is numbered locally ("~" and a process-wide counter) and
// the row has no external id.
PeerTransferSession arm(std::shared_ptr<PeerTransferTable> table, std::string peer, TransferRole role,
                        std::optional<std::string> session_id,
                        PeerTransferTable::State first_state = PeerTransferTable::State::Negotiating);

}  // namespace pn::sm
