#pragma once
// The core's metric names. A new metric: add its name here, then count it
// with pn::obs::metrics::increment(metric::kName) where it happens.

#include <string_view>

namespace pn::metric {

inline constexpr std::string_view kBlePartialMessagesDropped = "ble.partial_messages_dropped";
inline constexpr std::string_view kBleInboundQueueOverflows = "ble.inbound_queue_overflows";
inline constexpr std::string_view kCandidateProbesPruned = "candidate.probes_pruned";
inline constexpr std::string_view kControlSealAdvertMacRejected = "control_seal.advert_mac_rejected";
inline constexpr std::string_view kControlSealDroppedPlaintext = "control_seal.dropped_plaintext";
inline constexpr std::string_view kControlSealReplaysRejected = "control_seal.replays_rejected";
inline constexpr std::string_view kControlSealUnauthenticatedSaltRefused = "control_seal.unauthenticated_salt_refused";
inline constexpr std::string_view kDiscoveryForeignDatagrams = "discovery.foreign_datagrams";
inline constexpr std::string_view kDiscoveryTransportDegraded = "discovery.transport_degraded";
inline constexpr std::string_view kGuidanceDeclines = "guidance.declines";
inline constexpr std::string_view kGuidanceHealAttempts = "guidance.heal_attempts";
inline constexpr std::string_view kGuidanceHealsExhausted = "guidance.heals_exhausted";
inline constexpr std::string_view kGuidanceStepsEmitted = "guidance.steps_emitted";
inline constexpr std::string_view kGuidanceSwitchesApplied = "guidance.switches_applied";
inline constexpr std::string_view kGuidanceSwitchesSent = "guidance.switches_sent";
inline constexpr std::string_view kJournalFlushes = "journal.flushes";
inline constexpr std::string_view kJournalSuppressed = "journal.suppressed";
inline constexpr std::string_view kJournalTraceDropped = "journal.trace_dropped";
inline constexpr std::string_view kJournalWriteErrors = "journal.write_errors";
inline constexpr std::string_view kPairStateStrikesFired = "pair_state.strikes_fired";
inline constexpr std::string_view kPeerWifiFormationsFailed = "peer_wifi.formations_failed";
inline constexpr std::string_view kPeerWifiGroupsFormed = "peer_wifi.groups_formed";
inline constexpr std::string_view kPeerWifiTeardowns = "peer_wifi.teardowns";
inline constexpr std::string_view kSessionsDeliveryUnconfirmed = "sessions.delivery_unconfirmed";

// Gauges.
inline constexpr std::string_view kPairStateOutboxDepth = "pair_state.outbox_depth";

}  // namespace pn::metric
