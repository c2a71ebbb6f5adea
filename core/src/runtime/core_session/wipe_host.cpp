// The local wipe over its host of the session's services, with the steps
// that span the root's verbs as its context.
#include "obs/log/log.hpp"
#include "runtime/core_session/core_session.hpp"
#include "runtime/core_session/nearby_routing.hpp"
#include "session/nearby_lan/sightings.hpp"
#include "session/account_change/account_changes.hpp"
#include "session/discovery/device_discovery.hpp"
#include "session/share/share_links.hpp"
#include "session/share/share_links_service.hpp"
#include "session/signal/signal_service.hpp"
#include "session/wiring/wipe_host.hpp"

namespace pn {

namespace {

class SessionWipeContext final : public account::wipe::WipeContext {
 public:
  explicit SessionWipeContext(CoreSession& s) : s_(s) {}
  void forget_friend_lan_sightings() override { s_.lan_sightings().forget_friend_sightings(); }
  void end_quick_share() override { s_.end_quick_share(); }
  void restart_discovery() override { s_.restart_discovery(); }

 private:
  CoreSession& s_;
};

}  // namespace

Status CoreSession::wipe_local_stores() {
  SessionWipeContext context(*this);
  const auto host = account::wipe::make_wipe_host({.signal = signal_.get(),
                                                   .link_book = *link_book_,
                                                   .friends = *friend_books,
                                                   .history = *transfer_history,
                                                   .revocations = *revocations_,
                                                   .lan_book = lan_book(),
                                                   .nearby_lan = *nearby_lan_,
                                                   .pairing = *pairing,
                                                   .unified = unified_devices(),
                                                   .friend_events = *friend_events_,
                                                   .groups = *groups_,
                                                   .shares = *shares_->links(),
                                                   .context = context});
  if (auto r = account::wipe::wipe_local_stores(*identity_, roster_->cache(), *host); !r) return r;
  // A running receiver no longer answers with the wiped identity.
  account_changes().refresh_listeners();
  log::info(kCoreTarget, "local wipe done: this device holds no account now");
  return {};
}

}  // namespace pn
