#pragma once
// The sends that carry offers' files and the friend send: an accepted
// offer's files over nearby send (to another device of this account, or to
// the friend's device the offer names), the page's send to a friend, the
// history of a send that failed, and the offer lines the local lanes bring.
// The services each step asks are held weakly: once one is gone the step
// fails as closed.

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "domain/named_mutex.hpp"
#include "domain/pn_error.hpp"
#include "domain/record/stores.hpp"
#include "domain/wire/control/control_message.hpp"
#include "ports/transfer_offer_listener.hpp"
#include "session/offers/offer_inlet.hpp"
#include "session/offers/offer_verbs.hpp"
#include "session/offers/post_accept.hpp"
#include "session/offers/send_record.hpp"

namespace pn {
class Clock;
class IdentityManager;
class SafeRuntime;
class TransferEventListener;
struct TransferHistoryStore;
class StorageBackend;
}  // namespace pn
namespace pn::peers {
class Relations;
}
namespace pn::roster_service {
class RosterNames;
}
namespace pn::friends {
class FriendsService;
}
namespace pn::signal_service {
class SignalService;
}
namespace pn::nearby_lan {
class NearbyLanService;
}
namespace pn::nearby_send {
class NearbySendService;
}
namespace pn::account_link {
class LinkBook;
}  // namespace pn::account_link

namespace pn::offers {

class OfferBook;

struct OfferSendsParts {
  std::shared_ptr<Clock> clock;
  std::shared_ptr<SafeRuntime> runtime;
  std::shared_ptr<IdentityManager> identity;
  std::weak_ptr<peers::Relations> relations;
  std::weak_ptr<roster_service::RosterNames> roster_names;
  std::weak_ptr<friends::FriendsService> friends;
  std::weak_ptr<signal_service::SignalService> signal;
  std::weak_ptr<nearby_lan::NearbyLanService> nearby_lan;
  std::weak_ptr<nearby_send::NearbySendService> nearby_send;
  std::shared_ptr<account_link::LinkBook> link;
  // The page's offer listener: a friend send's start, the history's changes.
  std::shared_ptr<OfferListenerSlot> page;
  std::shared_ptr<TransferHistoryStore> history;
  std::shared_ptr<StorageBackend> storage;
  std::filesystem::path history_file;
  std::shared_ptr<OfferBook> book;
  // The offer service, for the friend send's offer to a whole account and
  // the offer lines.
  std::shared_ptr<OfferInlet> inlet;
};

class OfferSends final : public OfferSendVerbs, public std::enable_shared_from_this<OfferSends> {
 public:
  explicit OfferSends(OfferSendsParts parts);

  // Blocking. The page's send to a friend account (or one of its devices):
  // a live send to one of the friend's devices, an offer to its whole
  // account, or the refusal that says what to do instead.
  Status send_to_friend(const std::string& account_id, std::vector<std::pair<FileMeta, std::string>> files,
                        std::shared_ptr<TransferEventListener> listener,
                        std::optional<std::string> target_device) override;
  // Blocking. One attempt's send of an accepted offer's files.
  Status post_accept_send(const std::string& offer_id, const PendingSend& send,
                          std::shared_ptr<TransferEventListener> relay,
                          const std::array<std::uint8_t, 16>& session_id);
  // The page's listener for the sends of accepted offers; a silent one when
  // none is set.
  void set_auto_send_listener(std::shared_ptr<TransferEventListener> listener) override;
  std::shared_ptr<TransferEventListener> auto_send_listener() override;
  // An offer, an answer or a "transfer-seen" line from the authenticated device.
  void on_offer_line(const ControlMessage& line, const std::string& peer_device_id);

  // The ladder's side over these sends (held weakly).
  std::shared_ptr<PostAcceptSide> post_accept_side();

 private:
  class FriendSide;
  class LadderSide;

  HistoryWriter history_writer() const;

  const OfferSendsParts parts_;
  Mutex<std::shared_ptr<TransferEventListener>> auto_send_listener_{"auto-send listener lock"};
};

}  // namespace pn::offers
