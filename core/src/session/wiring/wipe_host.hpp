#pragma once
// The local wipe's host over the services whose registries its steps empty:
// each step empties the part it names, under that part's own lock, one
// lock at a time. It lives for one wipe, on the caller's thread.

#include <memory>

#include "session/account/wipe.hpp"

namespace pn {
class UnifiedDevices;
class FriendEvents;
class GroupStoreCell;
class PairingService;
struct TransferHistoryStore;
}  // namespace pn
namespace pn::signal_service {
class SignalService;
}
namespace pn::account_link {
class LinkBook;
}  // namespace pn::account_link
namespace pn::friends {
struct FriendBooks;
}
namespace pn::revocation {
class RevocationService;
}
namespace pn::lan_book {
class LanBookService;
}
namespace pn::nearby_lan {
class NearbyLanService;
}
namespace pn::share {
class ShareLinks;
}

namespace pn::account::wipe {

// The wipe's steps whose work spans the program around the services.
class WipeContext {
 public:
  virtual ~WipeContext() = default;
  // The friends' LAN sightings forgotten, and the rows they made lost.
  virtual void forget_friend_lan_sightings() = 0;
  // The quick-share window cancelled and every quick-share session ended.
  virtual void end_quick_share() = 0;
  virtual void restart_discovery() = 0;
};

struct WipeParts {
  signal_service::SignalService* signal = nullptr;  // none: no client to stop
  account_link::LinkBook& link_book;
  friends::FriendBooks& friends;
  TransferHistoryStore& history;
  revocation::RevocationService& revocations;
  lan_book::LanBookService& lan_book;
  nearby_lan::NearbyLanService& nearby_lan;  // its dark aliases
  PairingService& pairing;                   // its ceremonies
  std::shared_ptr<UnifiedDevices> unified;   // none: no friend rows to drop
  FriendEvents& friend_events;
  GroupStoreCell& groups;
  share::ShareLinks& shares;
  WipeContext& context;
};

std::unique_ptr<WipeHost> make_wipe_host(WipeParts parts);

}  // namespace pn::account::wipe
