#pragma once
// Texts of core records in log lines and the diagnostic snapshot, and the
// byte total of a directory tree.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <variant>

#include "ports/storage_listing.hpp"

namespace pn {

// This device's peer Wi-Fi capabilities.
struct PeerWifiCaps {
  bool can_host_ap = false;
  bool can_join_ap = false;
  bool join_needs_prompt = false;
  bool host_keeps_sta = false;
  bool join_keeps_sta = false;
  bool awdl = false;
  bool hosts_dhcp = false;
  bool can_join_static_addressing = false;
  bool native_group = false;
  friend bool operator==(const PeerWifiCaps&, const PeerWifiCaps&) = default;
};

enum class LaneDisabledReason : std::uint8_t { RadioOff, PermissionMissing };
enum class LaneAssist : std::uint8_t { Auto, SystemPrompt, DeepLink, Unassisted };
// "auto", "system-prompt", "deep-link", "unassisted".
std::string_view lane_assist_text(LaneAssist a);

struct LaneReady {
  friend bool operator==(const LaneReady&, const LaneReady&) = default;
};
struct LaneDisabled {
  LaneDisabledReason reason = LaneDisabledReason::RadioOff;
  LaneAssist enable = LaneAssist::Auto;
  friend bool operator==(const LaneDisabled&, const LaneDisabled&) = default;
};
struct LaneUnavailable {
  friend bool operator==(const LaneUnavailable&, const LaneUnavailable&) = default;
};
using LaneState = std::variant<LaneReady, LaneDisabled, LaneUnavailable>;

// The state of each direct-link lane.
struct PeerWifiLanes {
  LaneState host_ap = LaneUnavailable{};
  LaneState join_ap = LaneUnavailable{};
  LaneState awdl = LaneUnavailable{};
  friend bool operator==(const PeerWifiLanes&, const PeerWifiLanes&) = default;
};

// "PeerWifiCaps { can_host_ap: true, ..., native_group: false }"
std::string render(const PeerWifiCaps& caps);
// "Ready", "Disabled { reason: RadioOff, enable: Auto }", "Unavailable"
std::string render(const LaneState& lane);
// "PeerWifiLanes { host_ap: Ready, join_ap: ..., awdl: Unavailable }"
std::string render(const PeerWifiLanes& lanes);

// A peer_transfer row's role and state as the diagnostic snapshot writes them
// ("role": "Sender" / "Receiver"; "phase": "Negotiating", "DecidingPath",
// "AwaitingConsent", "Active"), for the state table's own enumerations.
template <class Role>
std::string_view snapshot_role_text(Role role) {
  return role == Role::Sender ? "Sender" : "Receiver";
}
template <class State>
std::string_view snapshot_phase_text(State state) {
  switch (state) {
    case State::Negotiating: return "Negotiating";
    case State::DecidingPath: return "DecidingPath";
    case State::AwaitingConsent: return "AwaitingConsent";
    case State::Active: return "Active";
  }
  return "Active";
}

// Bytes stored under a directory: 0 with a budget of 0 or a listing that
// fails; else each entry's size, a subdirectory counted by its own walk with
// the budget less one.
std::uint64_t directory_total(StorageLister& storage, const std::filesystem::path& dir, std::uint32_t depth_budget);

inline constexpr std::uint32_t kClipboardSweepDepth = 33;

}  // namespace pn
