#pragma once
// The friends' LAN tags as the sighting side asks them: which pinned friend
// device a sighting's tags name.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace pn::friends {

class SightingMatch {
 public:
  virtual ~SightingMatch() = default;
  // The friend and the device whose tag (under `label`) one sighting carried.
  virtual std::optional<std::pair<std::string, std::string>> match_friend_sighting(
      const std::vector<std::string>& tags, std::string_view label) = 0;
};

}  // namespace pn::friends
