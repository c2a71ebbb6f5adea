#pragma once
// The seam of the placeholder lane: a remote files clip may be offered as
// placeholder paths (files that fetch their bytes when opened) when a
// provider is installed and answers within 1000 ms; otherwise the clip's
// files are fetched first (the eager lane).

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace pn {
class CoreSession;
}

namespace pn::desktop::clipboard {

inline constexpr std::chrono::milliseconds kPlaceholderWait{1000};
inline constexpr const char* kPlaceholderThread = "pn-clip-placeholders";

struct PlaceholderOffer {
  std::vector<std::string> paths;  // local paths to put on the clipboard
  std::string mount_id;
};

// Prepares a clip's placeholders; nothing when it cannot. Runs on a thread
// of its own and may take longer than the wait (its late answer is dropped).
using PlaceholderProvider =
    std::function<std::optional<PlaceholderOffer>(std::weak_ptr<CoreSession> core, const std::string& clip_id)>;

// Installs (or, with an empty function, removes) the process's provider.
void set_placeholder_provider(PlaceholderProvider provider);

// The provider's answer when it came within `wait`; nothing without a
// provider (at once), without an answer in time, or when it had none.
std::optional<PlaceholderOffer> prepare_placeholders(std::weak_ptr<CoreSession> core, const std::string& clip_id,
                                                     std::chrono::milliseconds wait = kPlaceholderWait);

}  // namespace pn::desktop::clipboard
