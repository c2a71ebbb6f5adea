#pragma once
// The guidance registry: a map from a session id text (32 lowercase hex
// characters; an offer id for offers) to the session's negotiation, behind
// the "guidance registry lock". The core session owns one and hands it to
// both sides of its transfers and to the page's path commands, which keep the
// data-path negotiation here: lanes on offer, the steps put to the user and
// their answers, the peer's answer, declines, and the active control wire of
// the session's mirror. Two sessions in one process never share one.
//
// Every operation holds the lock only for its own reads and writes; steps are
// delivered and transitions logged after it is released, so a sink may call
// back in. Waiters take `track_negotiation`'s notifier, arm it, re-read the
// state and then wait.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "domain/pn_error.hpp"
#include "platform/async_runtime/notify.hpp"
#include "platform/clock/clock.hpp"
#include "ports/transfer_event_listener.hpp"
#include "ports/transports/control_transport.hpp"
#include "services/control/engine/active_wire_sink.hpp"

namespace pn::guidance {

// Negotiations held before a new one evicts the oldest idle one.
inline constexpr std::size_t kNegotiationCap = 64;

// Answer and decision bytes.
inline constexpr std::uint8_t kNoNegotiation = 254;
inline constexpr std::uint8_t kNone = 255;
inline constexpr std::uint8_t kDecisionNoConsent = 3;
inline constexpr std::uint8_t kDecisionDeclined = 4;
// Peer answers as bytes: 0..2 accepted on that lane.
inline constexpr std::uint8_t kPeerDeclinedPath = 3;
inline constexpr std::uint8_t kPeerDeclinedTransfer = 4;

enum class DeclineSide : std::uint8_t { Local = 0, Peer = 1, None = 2 };
// The elected direct Wi-Fi link kind (this device's role in it).
enum class DirectLink : std::uint8_t { Host = 0, Join = 1, Awdl = 2 };

// Delivers a raised step; callable from any thread, any number of times.
using StepSink = std::function<void(const std::string& session_id, const GuidedStep& step)>;

// "lan-direct", "peer-wifi", "server-p2p" exactly; nothing for any other text.
std::optional<Lane> parse_lane_name(std::string_view text);
std::string_view lane_name(Lane lane);
// "LanDirect", "PeerWifi", "ServerP2p".
std::string_view lane_variant(Lane lane);
std::string_view action_variant(GuidedAction action);
// The grant a step carries: a copy of `grant` on an Enable step only.
std::optional<std::string> step_grant(GuidedAction action, const std::optional<std::string>& grant);
std::uint8_t peer_answer_byte(const PeerAnswer& answer);
std::optional<PeerAnswer> peer_answer_of(std::uint8_t byte);

// What the sending side reads of a negotiation.
struct PeerView {
  std::optional<std::string> peer_name;
  bool internet_consent = false;
  bool followed = false;  // a user interface follows the negotiation (a sink is installed)
  DeclineSide declined = DeclineSide::None;
};

// What a blocked send takes out of a changed negotiation, in this order: a
// decline; else a retry request (cleared); else the decided lane (taken).
struct SendDecision {
  DeclineSide declined = DeclineSide::None;
  bool retry_requested = false;
  std::optional<Lane> answer;
};

// A copy of the record's fields, for tests and the diagnostic snapshot.
struct NegotiationView {
  std::vector<Lane> offered_lanes;
  std::vector<Lane> reported_lanes;
  std::optional<std::string> peer_label;
  std::vector<Lane> pending_step_lanes;
  bool has_sink = false;
  std::uint64_t created_seq = 0;
  std::uint32_t heal_attempts = 0;
  std::uint32_t switch_seq = 0;
  std::uint32_t applied_switch_seq = 0;
  bool internet_consent = false;
  bool retry_requested = false;
  DeclineSide declined = DeclineSide::None;
  std::optional<DirectLink> direct_link;
  std::optional<Lane> decided_lane;
  std::uint8_t peer_answer = kNone;
};

class Registry final : public control::ActiveWireSink {
 public:
  Registry();
  ~Registry() override;
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  // --- the registry's own operations ---------------------------------------

  // Installs the sink (releasing the one held) and keeps the first label given.
  void begin_negotiation(std::string_view key, std::optional<std::string> peer_label, StepSink sink);
  // The record's change notifier (tracks).
  std::shared_ptr<async_runtime::Notify> track_negotiation(std::string_view key);
  // Replaces the lanes on offer (kept ascending, without repeats).
  void set_offered_lanes(std::string_view key, std::vector<Lane> lanes);
  void set_direct_link(std::string_view key, DirectLink kind);
  void forget_reported_lanes(std::string_view key);
  // 254 none; 4 declined; 255 undecided; 3 server-p2p without consent; else the lane.
  std::uint8_t decision_code(std::string_view key);
  // True when the step reached a sink. The same step again for a lane is dropped.
  bool raise_step(Clock& clock, std::string_view key, GuidedStep step, std::string_view cause);
  void resolve_step(Clock& clock, std::string_view key, Lane lane, std::string_view cause);
  // Closes the open steps (and, unless quiet, shows a final Decline step), then
  // removes the record.
  void end_negotiation(Clock& clock, std::string_view key, bool quiet);
  void forget_negotiation(std::string_view key);
  // Removes every record, the sinks released after the lock (the session's close).
  void forget_all();

  // Takes one more path-switch number for the session (saturating); tracks.
  std::uint32_t next_switch_seq(std::string_view key);
  // Records the number of a peer's switch that was applied; tracks.
  void note_applied_switch(std::string_view key, std::uint32_t seq);
  // Applies a peer's switch numbered `seq` to `lane` (tracks): false when it is
  // stale (a switch numbered `seq` or later was applied already); else the
  // decided lane is `lane`, the change notifier wakes and
  // "guidance.switches_applied" counts one.
  bool apply_peer_switch(std::string_view key, std::uint32_t seq, Lane lane);

  // --- the page's pick, decline and retry ------------------------------------

  // Sets the decided lane (and consent, never cleared) when the lane is on offer
  // (any lane when nothing is offered); InvalidArgument otherwise or without a record.
  Status choose_path(std::string_view key, Lane lane, bool consent_internet);
  // Marks the negotiation declined by this user; false without a record.
  bool decline_transfer(Clock& clock, std::string_view key);
  // Asks for a retry; needs a record with at least one reported lane.
  Status request_retry(std::string_view key);

  // --- what the sending side reads and writes --------------------------------

  // The decided lane as a byte: 254 no record, 255 none.
  std::uint8_t answer_of(std::string_view key);
  std::optional<PeerView> peer_view(std::string_view key);
  // Clears the decided lane and returns what it held (tracks).
  std::uint8_t take_answer(std::string_view key);
  // Puts back (or sets) the decided lane; 255 clears it. Tracks.
  void set_answer(std::string_view key, std::uint8_t answer);
  // A record exists, holds no answer and records no decline.
  bool question_open(std::string_view key);
  // The internet-consent rule over the lanes allowed: see the send path pick.
  std::uint8_t consent_answer(std::string_view key, const std::vector<Lane>& allowed);
  // The peer's answer to a path switch; wakes waiters and raises the step.
  void record_peer_answer(Clock& clock, std::string_view key, PeerAnswer answer);
  // Adds a mirror notification code once.
  void note_mirror_event(std::string_view key, std::uint8_t code);
  std::vector<std::uint8_t> notified_codes(std::string_view key);
  // The sending side's lane report: appended once.
  void note_reported_lane(std::string_view key, Lane lane, std::string_view label);
  // One automatic heal tried (saturating); counts "guidance.heal_attempts".
  void note_heal_attempt(std::string_view key);

  // The wire classes the session's control can still take (anchor classes:
  // 0 Bluetooth LE, 1 the signalling relay, 2 the LAN); nothing without a
  // record. Setting and clearing create the record.
  void set_control_lanes(std::string_view key, std::vector<std::uint8_t> classes);
  void clear_control_lanes(std::string_view key);
  std::optional<std::vector<std::uint8_t>> control_lanes(std::string_view key);

  SendDecision take_send_decision(std::string_view key);

  std::optional<NegotiationView> view(std::string_view key);

  // --- the active control wire of the session's mirror -----------------------

  // Records `kind` as the active control wire of the session `key`, creating
  // its negotiation under the cap when absent.
  void record_active_wire(std::string_view key, ControlWireKind kind) override;

  // The wire last recorded for the session; none when it has no negotiation or
  // no wire was recorded.
  std::optional<ControlWireKind> recorded_active_wire(std::string_view key);

  // Negotiations held now.
  std::size_t tracked_negotiations();

 private:
  struct Table;
  template <class F>
  auto with_tracked(std::string_view key, F&& change);

  const std::unique_ptr<Table> table_;
};

}  // namespace pn::guidance
