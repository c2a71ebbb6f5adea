/*
 * Carries files to a friend's device or to another device of this account, and routes the offer
 * lines peers send. A page's send enters at `send_to_friend`, where a stack-made `FriendSide`
 * answers the questions of the friend ladder and then opens and runs the live session or makes an
 * offer. An accepted offer enters through `LadderSide`, which leads back into `post_accept_send`;
 * that picks the friend route or the same-account route by comparing account ids. Both sides read
 * the one `parts_`, and weakly held services are locked anew for each call, so a session that
 * closes midway turns the next step into a refusal.
 */
#include "session/wiring/offer_sends.hpp"

#include "identity/manager.hpp"
#include "obs/log/log.hpp"
#include "ports/silent_transfer_listener.hpp"
#include "services/sessions/outbound/parked_resume.hpp"
#include "services/sessions/sender/session.hpp"
#include "services/account_link/link_book.hpp"
#include "session/friends/friends_service.hpp"
#include "session/nearby_lan/nearby_lan.hpp"
#include "session/nearby_send/nearby_send_service.hpp"
#include "session/offers/friend_send.hpp"
#include "session/offers/offer_book.hpp"
#include "session/offers/offer_service.hpp"
#include "session/peers/peers.hpp"
#include "session/roster/roster_service.hpp"
#include "session/signal/signal_service.hpp"
#include "transfer/history_store.hpp"

namespace pn::offers {

namespace {

constexpr std::string_view kSendsTarget = "pn::svc::presence";

// One shared refusal for a service that is already gone, so a closed session reads the same
// whichever step meets it first.
PnError closed() { return PnError::internal("the core session is closed"); }

// Callers read `relation.contact` without a further test once this returns true, so the null check
// here has to stay. A contact at level Blocked, or a relation of another kind, gives false.
bool is_friend(const AccountRelation& r) {
  return r.kind == AccountRelation::Kind::Contact && r.contact && r.contact->level == ContactLevel::Friend;
}

// Picks the wording for a relation that `is_friend` refused. The order matters: `ended` is tested
// first, so an ended friendship with a contact still marked Blocked is reported as ended, and what
// fits neither case gets the general text.
PnError not_a_friend(const std::string& account_id, const AccountRelation& r) {
  if (r.ended)
    return PnError::invalid_argument(
        fmt::format("account {} is no longer a friend: the friendship was ended, so nothing was sent", account_id));
  if (r.kind == AccountRelation::Kind::Contact && r.contact && r.contact->level == ContactLevel::Blocked)
    return PnError::invalid_argument(
        fmt::format("account {} is blocked on this device, so nothing was sent", account_id));
  return PnError::invalid_argument(fmt::format("account {} is not a friend", account_id));
}

// Keeps the order of `files`, as `outgoing_of` does, so entry 2 of the descriptions given when a
// session opens and entry 2 of what is then sent are the same file.
std::vector<control::NearbyFileDesc> descs_of(const std::vector<std::pair<FileMeta, std::string>>& files) {
  std::vector<control::NearbyFileDesc> out;
  out.reserve(files.size());
  for (const auto& [meta, _] : files) out.push_back(outbound::wire_desc(meta));
  return out;
}

// Pairs each file's metadata with its local path for the sending run; the path is left out of
// `descs_of`, whose result goes into opening the session.
std::vector<sessions::OutgoingFile> outgoing_of(const std::vector<std::pair<FileMeta, std::string>>& files) {
  std::vector<sessions::OutgoingFile> out;
  out.reserve(files.size());
  for (const auto& [meta, path] : files) out.push_back(sessions::OutgoingFile{meta, false, path});
  return out;
}

// Either source may be null, because callers pass the result of locking a weak pointer; a null
// source gives no name instead of an error.
class SendPeerNames final : public PeerNames {
 public:
  SendPeerNames(std::shared_ptr<peers::Relations> relations, std::shared_ptr<roster_service::RosterNames> roster)
      : relations_(std::move(relations)), roster_(std::move(roster)) {}
  // An empty handle counts as no name, so the caller gets nullopt and never a blank string to
  // show.
  std::optional<std::string> friend_name(const std::string& account_id) override {
    if (!relations_) return std::nullopt;
    auto relation = relations_->account_relation(account_id);
    if (!relation.contact || relation.contact->handle.empty()) return std::nullopt;
    return relation.contact->handle;
  }
  std::optional<std::string> own_device_name(const std::string& device_id) override {
    if (!roster_) return std::nullopt;
    for (const auto& [id, name] : roster_->cert_ids())
      if (id == device_id) return name;
    return std::nullopt;
  }
  std::optional<std::string> unified_name(const std::string&) override { return std::nullopt; }

 private:
  const std::shared_ptr<peers::Relations> relations_;
  const std::shared_ptr<roster_service::RosterNames> roster_;
};

}  // namespace

// The friend send over the friends service's devices and presence, the LAN
// sightings, the signalling client and nearby send's friend ladder.
class OfferSends::FriendSide final : public FriendSendSide {
 public:
  explicit FriendSide(const OfferSendsParts& p) : p_(p) {}

  // Looks the relation up at the time of the call, and tells a closed session apart from an
  // account that may not be sent to.
  Status check_friend(const std::string& account_id) override {
    auto relations = p_.relations.lock();
    if (!relations) return fail(closed());
    auto relation = relations->account_relation(account_id);
    if (!is_friend(relation)) return fail(not_a_friend(account_id, relation));
    return {};
  }
  // Asks the friends service for the list and passes its error on, unlike `cached_friend_devices`,
  // which answers from what is already known and gives an empty list when the service is gone.
  Result<std::vector<std::string>> fetch_friend_devices(const std::string& account_id) override {
    auto friends = p_.friends.lock();
    if (!friends) return fail(closed());
    // Recorded and served by the friends service as it lists them.
    auto listed = friends->list_friend_devices(account_id);
    if (!listed) return fail(listed.error());
    std::vector<std::string> ids;
    for (const auto& d : *listed) ids.push_back(d.device_id);
    return ids;
  }
  std::vector<std::string> cached_friend_devices(const std::string& account_id) override {
    auto friends = p_.friends.lock();
    return friends ? friends->friend_device_ids(account_id) : std::vector<std::string>{};
  }
  Status ensure_signal_client() override {
    auto signal = p_.signal.lock();
    if (!signal) return fail(closed());
    return signal->ensure();
  }
  // Only looks: it never starts a client, which is the work of `ensure_signal_client`.
  bool has_signal_client() override {
    auto signal = p_.signal.lock();
    return signal && signal->signal_client() != nullptr;
  }
  // The first row for the account decides. A friend with no row in the snapshot counts as offline,
  // as does any friend once the service is gone.
  bool friend_present(const std::string& account_id) override {
    auto friends = p_.friends.lock();
    if (!friends) return false;
    for (const auto& row : friends->friends_snapshot())
      if (row.account_id == account_id) return row.online;
    return false;
  }
  bool device_lan_reachable(const std::string& device_id) override {
    auto friends = p_.friends.lock();
    return friends && friends->device_lan_reachable(device_id);
  }
  // Sightings are keyed by device, so this searches them for the account and returns the first
  // device that matches; a friend seen on two devices yields just one of them.
  std::optional<std::string> lan_sighting(const std::string& account_id) override {
    auto nearby = p_.nearby_lan.lock();
    if (!nearby) return std::nullopt;
    for (const auto& [device, seen] : nearby->friend_sightings())
      if (seen.account_id == account_id) return device;
    return std::nullopt;
  }
  bool lan_scan_running() override {
    auto nearby = p_.nearby_lan.lock();
    return nearby && nearby->scan_running();
  }
  void pause(std::chrono::milliseconds d) override { p_.clock->sleep_blocking_for(d); }
  // This program keeps no dial hint per friend: each send finds its route afresh.
  void forget_dial_hint(const std::string&) override {}
  void keep_dial_hint(const std::string&, bool) override {}
  // Tells whether a URL is set, not whether a client is running; `has_signal_client` answers the
  // latter.
  bool signal_configured() override { return p_.link->cells.signal_url.lock()->has_value(); }
  // Hands the files to the offer service instead of opening a session. Success means the offer was
  // created, not that files have moved, and its id is dropped because the caller needs only the
  // outcome.
  Status offer_account(const std::string& account_id,
                       const std::vector<std::pair<FileMeta, std::string>>& files) override {
    auto service = p_.inlet->service();
    if (!service) return fail(closed());
    auto id = service->create_transfer_offer(account_id, files, std::nullopt, std::nullopt, true);
    if (!id) return fail(id.error());
    return {};
  }
  // Opens the session, tells the page, then runs it, all on the calling thread. A failed opening
  // returns before the page is told, so no start is announced for a session that does not exist.
  Status live_send(const std::string& account_id, const std::string& device_id,
                   const std::vector<std::pair<FileMeta, std::string>>& files,
                   std::shared_ptr<TransferEventListener> listener, const std::array<std::uint8_t, 16>& transfer_id,
                   bool announce) override {
    auto relations = p_.relations.lock();
    auto send = p_.nearby_send.lock();
    if (!relations || !send) return fail(closed());
    // The relation is read again although `check_friend` may have passed earlier: it can have
    // changed since, and the contact's public key for the opening has to come from a current one.
    auto relation = relations->account_relation(account_id);
    if (!is_friend(relation)) return fail(not_a_friend(account_id, relation));
    auto opened = p_.runtime->block_on(
        send->open_friend_send(device_id, descs_of(files), listener, relation.contact->pubkey, transfer_id));
    if (!opened) return fail(opened.error());
    if (announce) {
      // The page gets the size of the whole send: files of 1000 and 500 bytes are announced as 2
      // files and a total of 1500.
      std::uint64_t total = 0;
      for (const auto& [meta, _] : files) total += meta.size;
      // Copies the listener out of its slot, so the lock is released before the callback runs and
      // the page may reach the slot again from inside it.
      if (auto page = *p_.page->lock())
        page->on_friend_send_started(account_id, (*opened)->session_id(), "live", files.size(), total);
    }
    return send->run_send_session(**opened, outgoing_of(files));
  }

 private:
  // A reference, not a copy: the parts belong to the `OfferSends` that makes this object on the
  // stack for one blocking call, so it must not be kept beyond that call.
  const OfferSendsParts& p_;
};

// The post-accept ladder's side: the sends above, the signalling client,
// the friend's presence and the history of a failed send.
class OfferSends::LadderSide final : public PostAcceptSide {
 public:
  explicit LadderSide(std::weak_ptr<OfferSends> sends) : sends_(std::move(sends)) {}

  Status ensure_signal_client() override {
    auto sends = sends_.lock();
    auto signal = sends ? sends->parts_.signal.lock() : nullptr;
    if (!signal) return fail(closed());
    return signal->ensure();
  }
  // Marks the friend online in the friends service, so later presence questions there see it; with
  // the session closed it does nothing.
  void recipient_online(const std::string& account_id) override {
    auto sends = sends_.lock();
    if (auto friends = sends ? sends->parts_.friends.lock() : nullptr)
      friends->apply_friend_presence(account_id, true, std::nullopt);
  }
  // Falls back to a silent listener once the sends are gone, so the caller gets an object in
  // either case and needs no null test.
  std::shared_ptr<TransferEventListener> auto_send_listener() override {
    auto sends = sends_.lock();
    return sends ? sends->auto_send_listener() : std::make_shared<SilentTransferListener>();
  }
  Status send(const std::string& offer_id, const PendingSend& send, std::shared_ptr<TransferEventListener> relay,
              const std::array<std::uint8_t, 16>& session_id) override {
    auto sends = sends_.lock();
    if (!sends) return fail(closed());
    return sends->post_accept_send(offer_id, send, std::move(relay), session_id);
  }
  // False means there was nothing to end: no session under that id, or the services are gone.
  // Ending works by setting the session's state to Ended, not by removing it here.
  bool cancel_live_session(const std::string& session_id_hex) override {
    auto sends = sends_.lock();
    auto nearby = sends ? sends->parts_.nearby_send.lock() : nullptr;
    if (!nearby) return false;
    auto session = nearby->send_sessions()->find(session_id_hex);
    if (!session) return false;
    (void)session->set_state(sessions::SendState::Ended);
    return true;
  }
  // Writes the failed send to the history under the offer's id, with file names and sizes but no
  // local paths. Once the sends are gone there is no store to reach, and nothing is recorded.
  void record_failed(const std::string& offer_id, const PendingSend& send, std::int64_t started_at_s,
                     const PnError& error) override {
    auto sends = sends_.lock();
    if (!sends) return;
    SendRecordInput in;
    in.id = offer_id;
    in.peer_account_id = send.to_account;
    for (const auto& [meta, _] : send.files) in.files.emplace_back(meta.file_name, meta.size);
    in.started_at = started_at_s;
    in.error = error;
    SendPeerNames names(sends->parts_.relations.lock(), sends->parts_.roster_names.lock());
    in.peer_display_name = names.friend_name(send.to_account);
    record_send_history(sends->history_writer(), in, names, *sends->parts_.clock);
  }

 private:
  // Weak, so a ladder that still holds this side does not keep the sends and all their parts alive
  // after the session closes.
  const std::weak_ptr<OfferSends> sends_;
};

OfferSends::OfferSends(OfferSendsParts parts) : parts_(std::move(parts)) {}

// Needs the object to be owned by a `shared_ptr` already. Called from the constructor,
// `weak_from_this` would be empty and the side would act as if the session were closed.
std::shared_ptr<PostAcceptSide> OfferSends::post_accept_side() {
  return std::make_shared<LadderSide>(weak_from_this());
}

// The callback captures the listener slot and not `this`, so a writer may outlive the sends. It
// reads the slot when the history changes, so a listener set after the writer was made is the one
// told.
HistoryWriter OfferSends::history_writer() const {
  return HistoryWriter{parts_.history, parts_.storage, parts_.history_file, [page = parts_.page] {
                         const std::shared_ptr<TransferOfferListener> listener = *page->lock();
                         if (listener) listener->on_transfer_history_changed();
                       }};
}

Status OfferSends::send_to_friend(const std::string& account_id, std::vector<std::pair<FileMeta, std::string>> files,
                                  std::shared_ptr<TransferEventListener> listener,
                                  std::optional<std::string> target_device) {
  // Lives on this stack frame, which is enough because the send below blocks until it has its
  // result.
  FriendSide side(parts_);
  return send_to_friend_with_id(side, account_id, files, std::move(listener), std::move(target_device));
}

// Compares the offer's account with this device's own to choose the route: another account goes
// through the friend ladder, the same account goes straight to nearby send. Without an account
// here nothing can be compared, so it fails first.
Status OfferSends::post_accept_send(const std::string& offer_id, const PendingSend& send,
                                    std::shared_ptr<TransferEventListener> relay,
                                    const std::array<std::uint8_t, 16>& session_id) {
  auto own = parts_.identity->keystore()->account_identity();
  if (!own) return fail(PnError::no_account());
  // The device the book holds for the accepted offer wins over the one the send was aimed at: with
  // B in the book and A as target, the files go to B. Both may be empty, and each route below
  // handles that.
  std::optional<std::string> destination = parts_.book->accepted_offer_device(offer_id);
  if (!destination) destination = send.target_device;
  if (send.to_account != own->account_id) {
    // The friend send, never turned into a new offer.
    FriendSide side(parts_);
    return offers::send_to_friend(side, send.to_account, send.files, std::move(relay), destination, false, session_id);
  }
  auto relations = parts_.relations.lock();
  auto nearby = parts_.nearby_send.lock();
  if (!relations || !nearby) return fail(closed());
  // With no device named, the first sibling is taken; `front` on an empty list would be undefined,
  // hence the test before it.
  if (!destination) {
    const auto siblings = relations->sibling_device_ids();
    if (siblings.empty())
      return fail(PnError::invalid_argument("same-account offer has no other roster device to send to"));
    destination = siblings.front();
  }
  // Checks a device from the book or the pending send as well as one just picked, so this
  // account's files go only to a device that is on the roster now.
  if (!relations->check_own_device(*destination))
    return fail(PnError::invalid_argument(
        fmt::format("same-account offer target {} is not a roster device", *destination)));
  auto opened = parts_.runtime->block_on(nearby->open_offer_send(*destination, descs_of(send.files), relay, session_id));
  if (!opened) return fail(opened.error());
  return nearby->run_send_session(**opened, outgoing_of(send.files));
}

void OfferSends::set_auto_send_listener(std::shared_ptr<TransferEventListener> listener) {
  std::shared_ptr<TransferEventListener> replaced;  // released after the lock
  // Declared after `replaced` on purpose: locals are destroyed in reverse order, so the lock is
  // let go first and the old listener's destructor cannot run while it is held.
  auto slot = auto_send_listener_.lock();
  replaced = std::exchange(*slot, std::move(listener));
}

std::shared_ptr<TransferEventListener> OfferSends::auto_send_listener() {
  if (auto l = *auto_send_listener_.lock()) return l;
  return std::make_shared<SilentTransferListener>();
}

// Sorts a line by its kind and gives the service the peer's device id from the connection. For an
// offer, the account too is looked up from that device, not taken from what the line says.
void OfferSends::on_offer_line(const ControlMessage& line, const std::string& peer_device_id) {
  auto service = parts_.inlet->service();
  auto relations = parts_.relations.lock();
  if (!service || !relations) return;
  if (const auto* offer = line.get_if<control::TransferOffer>()) {
    service->on_wire_transfer_offer(*offer, peer_device_id, relations->account_of_device(peer_device_id));
  } else if (const auto* answer = line.get_if<control::TransferOfferRespond>()) {
    service->on_wire_offer_respond(*answer, peer_device_id);
  } else if (const auto* seen = line.get_if<control::TransferSeen>()) {
    (void)on_transfer_seen(history_writer(), seen->transfer_id, peer_device_id, *parts_.clock);
  } else {
    log::debug(kSendsTarget, {{"kind", std::string(line.kind_name())}}, "not an offer line; dropped");
  }
}

}  // namespace pn::offers
