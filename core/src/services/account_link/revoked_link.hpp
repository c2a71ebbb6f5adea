#pragma once
// The revoked-link guard: one per session, shared with every self-healing
// client the account server hands out. The first revocation answer parks
// the link once: registered false and revoked true in server_link.json, the
// heartbeat stopped and the page told; while parked nothing registers again.

#include <string>
#include <string_view>

namespace pn::account_link {

inline constexpr std::string_view kDeviceRevokedText = "device revoked: this device was removed from the account";

class RevokedLinkGuard {
 public:
  virtual ~RevokedLinkGuard() = default;
  // From the stored link's `revoked` at open; never cleared in a session.
  virtual bool parked() const = 0;
  // Parks the link the first time; later calls, and calls in a session that
  // opened parked, do nothing. `account_id`: the account the refused request
  // spoke for (empty: not known); a refusal for an account this device has
  // left since (a rotation) parks nothing.
  virtual void park(const std::string& account_id) = 0;
};

}  // namespace pn::account_link
