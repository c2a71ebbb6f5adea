/*
 * Formats Wi-Fi capability and lane records as one-line text and adds up the file sizes under a
 * directory. The lane set's text is built from the text of each lane, which in turn uses the
 * enumerator names from the local helpers. The directory total recurses through the storage port
 * until its depth budget runs out.
 */
#include "domain/diag/renderings.hpp"

#include <fmt/format.h>

namespace pn {

std::string_view lane_assist_text(LaneAssist a) {
  switch (a) {
    case LaneAssist::Auto: return "auto";
    case LaneAssist::SystemPrompt: return "system-prompt";
    case LaneAssist::DeepLink: return "deep-link";
    case LaneAssist::Unassisted: return "unassisted";
  }
  return "unassisted";
}
namespace {

std::string_view text(LaneDisabledReason r) { return r == LaneDisabledReason::RadioOff ? "RadioOff" : "PermissionMissing"; }

// Spells the enumerators as in code for the record texts, where lane_assist_text() gives the
// hyphenated form: DeepLink is "DeepLink" here and "deep-link" there.
std::string_view text(LaneAssist a) {
  switch (a) {
    case LaneAssist::Auto: return "Auto";
    case LaneAssist::SystemPrompt: return "SystemPrompt";
    case LaneAssist::DeepLink: return "DeepLink";
    case LaneAssist::Unassisted: return "Unassisted";
  }
  return "Auto";
}

}  // namespace

std::string render(const PeerWifiCaps& c) {
  // Doubled braces are fmt's escape for literal ones; the arguments must keep the order of the
  // names in the text, since nothing else ties them together.
  return fmt::format(
      "PeerWifiCaps {{ can_host_ap: {}, can_join_ap: {}, join_needs_prompt: {}, host_keeps_sta: {}, "
      "join_keeps_sta: {}, awdl: {}, hosts_dhcp: {}, can_join_static_addressing: {}, native_group: {} }}",
      c.can_host_ap, c.can_join_ap, c.join_needs_prompt, c.host_keeps_sta, c.join_keeps_sta, c.awdl, c.hosts_dhcp,
      c.can_join_static_addressing, c.native_group);
}

std::string render(const LaneState& lane) {
  if (std::holds_alternative<LaneReady>(lane)) return "Ready";
  if (const auto* d = std::get_if<LaneDisabled>(&lane))
    return fmt::format("Disabled {{ reason: {}, enable: {} }}", text(d->reason), text(d->enable));
  // Reached when the variant holds neither of the two alternatives tested above; a new alternative
  // would also print this until it gets its own branch.
  return "Unavailable";
}

std::string render(const PeerWifiLanes& l) {
  return fmt::format("PeerWifiLanes {{ host_ap: {}, join_ap: {}, awdl: {} }}", render(l.host_ap), render(l.join_ap),
                     render(l.awdl));
}

std::uint64_t directory_total(StorageLister& storage, const std::filesystem::path& dir, std::uint32_t depth_budget) {
  // Ends the recursion, so even a directory loop terminates. With a budget of 1 the files directly
  // in the directory count and its subdirectories add 0.
  if (depth_budget == 0) return 0;
  auto entries = storage.list(dir);
  // A listing that fails adds 0 instead of stopping the walk, so the total can be lower than what
  // is stored.
  if (!entries) return 0;
  std::uint64_t total = 0;
  for (const auto& e : *entries) total += e.is_dir ? directory_total(storage, e.path, depth_budget - 1) : e.size;
  return total;
}

}  // namespace pn
