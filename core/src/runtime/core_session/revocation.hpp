#pragma once
// The revoked-link guard: one per session, shared with every self-healing
// server client built from it. The first revocation answer parks the link
// once: registered false and revoked true in server_link.json, the heartbeat
// stopped and the page told; while parked nothing registers again.

#include <atomic>
#include <memory>
#include <string_view>

namespace pn {

class CoreSession;

namespace account_link {

inline constexpr std::string_view kDeviceRevokedText = "device revoked: this device was removed from the account";

struct RevocationContext {
  // From the stored link's `revoked` at open; never cleared in a session.
  std::atomic<bool> parked{false};
  std::weak_ptr<CoreSession> session;
};

// Parks the link the first time it runs for a context; later calls, and
// calls in a session that opened parked, do nothing.
void park_revoked_link(RevocationContext& revocation);

}  // namespace account_link
}  // namespace pn
