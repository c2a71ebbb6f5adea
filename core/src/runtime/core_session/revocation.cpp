#include "runtime/core_session/revocation.hpp"

#include "obs/log/log.hpp"
#include "runtime/core_session/core_session.hpp"

namespace pn::account_link {

namespace {
constexpr std::string_view kAccountLinkTarget = "pn::svc::account_link";
}

void park_revoked_link(RevocationContext& revocation) {
  if (revocation.parked.exchange(true)) return;
  auto session = revocation.session.lock();
  if (!session) return;

  std::string account_id;
  std::string label;
  auto saved = session->change_server_link([&](LinkState& link) {
    link.registered = false;
    link.revoked = true;
    account_id = link.account_id;
    label = !link.username.empty() ? link.username : (link.handles.empty() ? std::string() : link.handles.front());
    return true;
  });
  if (account_id.empty()) account_id = session->identity_manager().account_id().value_or("");
  if (!saved)
    log::warn(kAccountLinkTarget,
              {{"error", saved.error().display()}},
              "parking the revoked link state failed — in-memory state is still parked");

  session->presence()->stop_heartbeat();
  log::warn(kAccountLinkTarget, {{"account_id", account_id}},
            "this device was REVOKED from the account — link parked, heartbeat stopped, no auto-relink");

  std::shared_ptr<RosterListener> listener = *session->roster_listener.lock();
  if (listener) listener->on_account_revoked(std::move(account_id), std::move(label));
}

}  // namespace pn::account_link
