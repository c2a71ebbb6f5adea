#pragma once
// The data plane's scratch directories ("pn-dataplane-" + process id) live
// under a per-user root, never in the shared temporary directory itself:
// $XDG_RUNTIME_DIR/pellun when the runtime directory is set, else
// <temp>/pellun-<uid>. The root is created 0700 and used only when it is a
// real directory owned by this user.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string_view>

#include "platform/clock/clock.hpp"

namespace pn::platform::posix {

inline constexpr std::string_view kScratchPrefix = "pn-dataplane-";
inline constexpr std::int64_t kScratchMaxAgeMs = 3'600'000;

// The per-user root, created when missing; nothing when it is not safe to use.
std::optional<std::filesystem::path> scratch_root(const std::filesystem::path& configured = {});

// Removes other processes' scratch directories under the root: those of a
// process that no longer runs, or is named in `ended`, at once (a killed
// process leaves its partial files behind), and any at least an hour old.
// Only entries this user owns, and only real directories, are touched;
// links are never followed. The count removed.
std::size_t reclaim_scratch_dirs(const std::filesystem::path& root, const Clock& clock, long own_pid,
                                 std::span<const long> ended = {});

// The process id a scratch directory's name carries.
std::optional<long> scratch_dir_pid(std::string_view name);

}  // namespace pn::platform::posix
