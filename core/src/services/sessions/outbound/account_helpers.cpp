#include "services/sessions/outbound/account_helpers.hpp"

#include <algorithm>

namespace pn::outbound {

std::vector<ShareInfo> unexpired_shares(const std::vector<ShareInfo>& shares, std::uint64_t now_ms) {
  std::vector<ShareInfo> out;
  for (const auto& s : shares) {
    if (s.expires_ms <= now_ms) continue;
    if (out.empty()) out.reserve(4);
    ShareInfo copy = s;
    copy.sizes.resize(copy.names.size(), 0);
    out.push_back(std::move(copy));
  }
  std::reverse(out.begin(), out.end());
  return out;
}

}  // namespace pn::outbound
