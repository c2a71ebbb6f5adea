#pragma once
// The clipboard service's state as the core session holds it: whether
// sharing is enabled (from clipboard_prefs.json) and the running count of
// applied clips. The sync engine builds on it.

#include <atomic>
#include <cstdint>

#include "domain/named_mutex.hpp"

namespace pn {

inline constexpr std::string_view kClipboardPrefsFile = "clipboard_prefs.json";

struct ClipState {
  bool enabled = false;
};

class ClipboardService {
 public:
  explicit ClipboardService(bool enabled) { state_.lock()->enabled = enabled; }

  bool is_enabled() { return state_.lock()->enabled; }
  void set_enabled(bool enabled) { state_.lock()->enabled = enabled; }
  std::uint64_t applied_clips() const { return applied_clips_.load(); }
  void count_applied_clip() { applied_clips_.fetch_add(1); }

 private:
  Mutex<ClipState> state_{"clip state lock"};
  std::atomic<std::uint64_t> applied_clips_{0};
};

}  // namespace pn
