// The session's side of the offer service: its context, the post-accept
// ladder's side, the friend send's side and the offer lanes' side, each
// holding the session weakly; the session's offer verbs.
#include "runtime/core_session/offers_glue.hpp"

#include "domain/crypto/encoding.hpp"
#include "domain/record/store_file.hpp"
#include "obs/log/log.hpp"
#include "ports/transfer_event_listener.hpp"
#include "runtime/core_session/core_session.hpp"
#include "runtime/core_session/silent_transfer_listener.hpp"
#include "services/sessions/guidance/state.hpp"
#include "services/sessions/outbound/kex_identity.hpp"
#include "services/sessions/outbound/parked_resume.hpp"
#include "services/sessions/sender/session.hpp"
#include "control_seal/transport.hpp"
#include "wires/ble/line_transport.hpp"
#include "wires/ble/service.hpp"
#include "session/friends/friends_service.hpp"
#include "session/nearby_send/nearby_send_service.hpp"
#include "session/offers/friend_send.hpp"
#include "session/offers/healing_server.hpp"
#include "session/offers/offer_ble.hpp"
#include "session/offers/offer_lanes.hpp"
#include "session/offers/offer_service.hpp"
#include "session/offers/send_record.hpp"
#include "session/peers/peers_service.hpp"
#include "session/signal/signal_service.hpp"

namespace pn {

namespace {

constexpr std::string_view kTarget = "pn::svc::presence";

PnError gone() { return PnError::internal("the core session is closed"); }

bool is_friend(const AccountRelation& r) {
  return r.kind == AccountRelation::Kind::Contact && r.contact && r.contact->level == ContactLevel::Friend;
}

std::vector<control::NearbyFileDesc> descs_of(const std::vector<std::pair<FileMeta, std::string>>& files) {
  std::vector<control::NearbyFileDesc> out;
  out.reserve(files.size());
  for (const auto& [meta, _] : files) out.push_back(outbound::wire_desc(meta));
  return out;
}

std::vector<sessions::OutgoingFile> outgoing_of(const std::vector<std::pair<FileMeta, std::string>>& files) {
  std::vector<sessions::OutgoingFile> out;
  out.reserve(files.size());
  for (const auto& [meta, path] : files) out.push_back(sessions::OutgoingFile{meta, false, path});
  return out;
}

class SessionLaneSide final : public offers::LaneSide {
 public:
  explicit SessionLaneSide(std::weak_ptr<CoreSession> s) : s_(std::move(s)) {}
  bool lan_address_known(const std::string& device_id) override {
    auto s = s_.lock();
    return s && s->peers().control_addr(device_id).has_value();
  }
  Result<ControlTransportHandle> dial_lan(const std::string& device_id) override {
    auto s = s_.lock();
    if (!s) return fail(gone());
    return s->nearby_send().dial_sibling_anchor(device_id);
  }
  Result<std::optional<ControlTransportHandle>> relay_anchor(const std::string& device_id) override {
    auto s = s_.lock();
    if (!s) return fail(gone());
    if (s->check_same_account_device(device_id)) return s->open_same_account_server_anchor(device_id);
    return s->open_server_anchor(device_id);
  }
  Result<outbound::KexIdentity> identity() override {
    auto s = s_.lock();
    if (!s) return fail(gone());
    return outbound::cert_kex_identity(s->identity_manager());
  }

 private:
  const std::weak_ptr<CoreSession> s_;
};

class SessionBleLaneSide final : public offers::BleLaneSide {
 public:
  explicit SessionBleLaneSide(std::weak_ptr<CoreSession> s) : s_(std::move(s)) {}
  bool has_live_link(const std::string& device_id) override {
    auto s = s_.lock();
    return s && s->ble_control && s->ble_control->has_live_link(device_id);
  }
  bool dialable(const std::string& device_id) override {
    auto s = s_.lock();
    if (!s || !s->ble_control || s->ble_control->has_live_link(device_id)) return false;
    return s->ble_control->peer_entry(device_id).has_value() && s->ble_peer_trust(device_id);
  }
  void kick(const std::string& device_id) override {
    if (auto s = s_.lock(); s && s->ble_control) s->ble_control->kick_peer(device_id);
  }
  // The line goes out only on a link the device proved itself on (its
  // certificate exchange or its pairing), sealed under that link's keys.
  bool push_over_ble(const std::string& device_id, const ControlMessage& line) override {
    auto s = s_.lock();
    if (!s || !s->ble_control) return false;
    auto handle = s->pairing->ble_handle_for_peer(device_id);
    if (!handle) return false;
    auto raw = s->ble_control->raw_conn(*handle);
    if (!raw || !s->ble_control->is_authenticated(*handle) || s->pairing->peer_for_conn(*handle) != device_id)
      return false;
    auto lane = s->control->pick_lane(device_id, 0);
    auto own = s->keystore().nearby_identity();
    if (!lane || !own) return false;
    auto state = s->control->seal_context(device_id, lane->seal_key.span(), own->device_pub, lane->ordering);
    ControlTransportHandle sealed = std::make_shared<control_seal::SealedControlTransport>(
        control_seal::hex_prefix_or_unknown(device_id), wires::ble::line_transport(std::move(raw)), std::move(state));
    auto sent = s->runtime().block_on(sealed->send(line));
    if (!sent)
      log::debug(kTarget, {{"device", device_id.substr(0, 8)}, {"error", sent.error().display()}},
                 "offer BLE write failed");
    return sent.has_value();
  }

 private:
  const std::weak_ptr<CoreSession> s_;
};

class SessionOfferContext final : public offers::OfferContext {
 public:
  SessionOfferContext(std::weak_ptr<CoreSession> s, std::shared_ptr<offers::OfferLanes> lanes,
                      std::shared_ptr<offers::OfferBle> ble)
      : s_(std::move(s)), lanes_(std::move(lanes)), ble_(std::move(ble)) {}

  Result<offers::OwnAccount> own_account() override {
    auto s = s_.lock();
    auto id = s ? s->identity() : std::nullopt;
    if (!id) return fail(PnError::no_account());
    offers::OwnAccount out;
    out.account_id = id->account_id;
    out.device_id = id->device_id;
    out.account_pub = id->account.public_key;
    out.account_seed = id->account.seed;
    return out;
  }
  std::vector<std::string> friend_device_ids(const std::string& account_id) override {
    auto s = s_.lock();
    return s ? s->friends().friend_device_ids(account_id) : std::vector<std::string>{};
  }
  void push_local_lanes(std::vector<std::string> devices, AccountRelation relation, ControlMessage line) override {
    lanes_->push_to_devices(std::move(devices), std::move(relation), std::move(line));
  }
  bool push_ble_lane(const std::string& offer_id, std::vector<std::string> devices, ControlMessage line) override {
    return ble_->start_lane(offer_id, devices, std::move(line));
  }
  bool push_over_ble(const std::string& device_id, ControlMessage line) override {
    return ble_->push_over_ble(device_id, line);
  }
  Status ensure_signal_client() override {
    auto s = s_.lock();
    if (!s || !s->signal_service()) return fail(gone());
    return s->signal_service()->ensure();
  }
  bool subscribe_recv_device(const std::string& device_id) override {
    auto s = s_.lock();
    if (!s || !s->signal_service() || !s->signal_client()) return false;
    s->signal_service()->serve_devices({device_id});
    return true;
  }
  bool auto_accept_allowed(const std::string& account_id) override {
    auto s = s_.lock();
    if (!s) return false;
    auto v = s->friends().recv_gate_verdict(account_id, true);
    return v && v->auto_accept && v->graph_fresh;
  }
  void offer_accepted(const std::string& account_id) override {
    if (auto s = s_.lock()) s->friends().record_offer_accepted(account_id);
  }
  void offer_accept_withdrawn(const std::string& account_id) override {
    if (auto s = s_.lock()) s->friends().withdraw_offer_accepted(account_id);
  }
  std::string display_name(const std::string& account_id) override {
    auto s = s_.lock();
    if (!s) return {};
    auto relation = s->account_relation(account_id);
    return relation.contact ? relation.contact->handle : std::string();
  }
  std::optional<std::string> guidance_lane(const std::string& offer_id) override {
    auto s = s_.lock();
    if (!s) return std::nullopt;
    switch (s->guidance->registry()->answer_of(offer_id)) {
      case 0: return "lan-direct";
      case 1: return "peer-wifi";
      case 2: return "server-p2p";
      default: return std::nullopt;
    }
  }
  void guidance_peer_answer(const std::string& offer_id, std::uint8_t code) override {
    auto s = s_.lock();
    if (!s) return;
    if (auto answer = guidance::peer_answer_of(code))
      s->guidance->registry()->record_peer_answer(s->clock(), offer_id, *answer);
  }
  void guidance_end(const std::string& offer_id, bool accepted) override {
    if (auto s = s_.lock()) s->guidance->registry()->end_negotiation(s->clock(), offer_id, accepted);
  }

 private:
  const std::weak_ptr<CoreSession> s_;
  const std::shared_ptr<offers::OfferLanes> lanes_;
  const std::shared_ptr<offers::OfferBle> ble_;
};

class SessionPeerNames final : public offers::PeerNames {
 public:
  explicit SessionPeerNames(CoreSession& s) : s_(s) {}
  std::optional<std::string> friend_name(const std::string& account_id) override {
    auto relation = s_.account_relation(account_id);
    if (!relation.contact || relation.contact->handle.empty()) return std::nullopt;
    return relation.contact->handle;
  }
  std::optional<std::string> own_device_name(const std::string& device_id) override {
    for (const auto& [id, name] : s_.roster_cert_ids())
      if (id == device_id) return name;
    return std::nullopt;
  }
  std::optional<std::string> unified_name(const std::string&) override { return std::nullopt; }

 private:
  CoreSession& s_;
};

offers::HistoryWriter history_writer(CoreSession& s) {
  std::weak_ptr<CoreSession> weak = s.weak_from_this();
  return offers::HistoryWriter{s.transfer_history, s.storage_handle(),
                               s.data_dir() / std::string(kTransferHistoryFile), [weak] {
                                 if (auto session = weak.lock()) session->notify_offer_listener_history_changed();
                               }};
}

class SessionPostAcceptSide final : public offers::PostAcceptSide {
 public:
  explicit SessionPostAcceptSide(std::weak_ptr<CoreSession> s) : s_(std::move(s)) {}
  Status ensure_signal_client() override {
    auto s = s_.lock();
    if (!s || !s->signal_service()) return fail(gone());
    return s->signal_service()->ensure();
  }
  void recipient_online(const std::string& account_id) override {
    if (auto s = s_.lock()) s->friends().apply_friend_presence(account_id, true, std::nullopt);
  }
  std::shared_ptr<TransferEventListener> auto_send_listener() override {
    auto s = s_.lock();
    return s ? s->auto_send_listener() : std::make_shared<SilentTransferListener>();
  }
  Status send(const std::string& offer_id, const PendingSend& send, std::shared_ptr<TransferEventListener> relay,
              const std::array<std::uint8_t, 16>& session_id) override {
    auto s = s_.lock();
    if (!s) return fail(gone());
    return s->post_accept_send(offer_id, send, std::move(relay), session_id);
  }
  bool cancel_live_session(const std::string& session_id_hex) override {
    auto s = s_.lock();
    if (!s) return false;
    auto session = s->send_sessions()->find(session_id_hex);
    if (!session) return false;
    (void)session->set_state(sessions::SendState::Ended);
    return true;
  }
  void record_failed(const std::string& offer_id, const PendingSend& send, std::int64_t started_at_s,
                     const PnError& error) override {
    auto s = s_.lock();
    if (!s) return;
    offers::SendRecordInput in;
    in.id = offer_id;
    in.peer_account_id = send.to_account;
    for (const auto& [meta, _] : send.files) in.files.emplace_back(meta.file_name, meta.size);
    in.started_at = started_at_s;
    in.error = error;
    SessionPeerNames names(*s);
    in.peer_display_name = names.friend_name(send.to_account);
    offers::record_send_history(history_writer(*s), in, names, s->clock());
  }

 private:
  const std::weak_ptr<CoreSession> s_;
};

// The friend send over this session: the friends service's devices and
// presence, nearby send's friend ladder.
class SessionFriendSend final : public offers::FriendSendSide {
 public:
  explicit SessionFriendSend(CoreSession& s) : s_(s) {}
  Status check_friend(const std::string& account_id) override {
    if (!is_friend(s_.account_relation(account_id)))
      return fail(PnError::invalid_argument(fmt::format("account {} is not a friend", account_id)));
    return {};
  }
  Result<std::vector<std::string>> fetch_friend_devices(const std::string& account_id) override {
    auto listed = s_.friends().list_friend_devices(account_id);
    if (!listed) return fail(listed.error());
    std::vector<FriendDevice> devices;
    std::vector<std::string> ids;
    for (const auto& d : *listed) {
      devices.emplace_back(d.device_id, d.x25519);
      ids.push_back(d.device_id);
    }
    // Kept for the friend: its devices' accounts are known from here on.
    s_.friends().set_friend_devices(account_id, std::move(devices));
    if (s_.signal_service()) s_.signal_service()->serve_devices(ids);
    return ids;
  }
  std::vector<std::string> cached_friend_devices(const std::string& account_id) override {
    return s_.friends().friend_device_ids(account_id);
  }
  Status ensure_signal_client() override {
    if (!s_.signal_service()) return fail(gone());
    return s_.signal_service()->ensure();
  }
  bool has_signal_client() override { return s_.signal_client() != nullptr; }
  bool friend_present(const std::string& account_id) override {
    for (const auto& row : s_.friends().friends_snapshot())
      if (row.account_id == account_id) return row.online;
    return false;
  }
  bool device_lan_reachable(const std::string& device_id) override {
    return s_.friends().device_lan_reachable(device_id);
  }
  std::optional<std::string> lan_sighting(const std::string& account_id) override {
    for (const auto& [device, seen] : s_.nearby_lan().friend_sightings())
      if (seen.account_id == account_id) return device;
    return std::nullopt;
  }
  // This program keeps no dial hint per friend: each send finds its route afresh.
  void forget_dial_hint(const std::string&) override {}
  void keep_dial_hint(const std::string&, bool) override {}
  bool signal_configured() override { return s_.link_book().cells.signal_url.lock()->has_value(); }
  Status offer_account(const std::string& account_id,
                       const std::vector<std::pair<FileMeta, std::string>>& files) override {
    auto id = s_.create_transfer_offer(account_id, files, std::nullopt, std::nullopt, true);
    if (!id) return fail(id.error());
    return {};
  }
  Status live_send(const std::string& account_id, const std::string& device_id,
                   const std::vector<std::pair<FileMeta, std::string>>& files,
                   std::shared_ptr<TransferEventListener> listener, const std::array<std::uint8_t, 16>& transfer_id,
                   bool announce) override {
    auto relation = s_.account_relation(account_id);
    if (!is_friend(relation))
      return fail(PnError::invalid_argument(fmt::format("account {} is not a friend", account_id)));
    auto opened = s_.runtime().block_on(s_.nearby_send().open_friend_send(device_id, descs_of(files), listener,
                                                                          relation.contact->pubkey, transfer_id));
    if (!opened) return fail(opened.error());
    if (announce) {
      std::uint64_t total = 0;
      for (const auto& [meta, _] : files) total += meta.size;
      if (auto page = *s_.offer_listener.lock())
        page->on_friend_send_started(account_id, (*opened)->session_id(), "live", files.size(), total);
    }
    return s_.nearby_send().run_send_session(**opened, outgoing_of(files));
  }

 private:
  CoreSession& s_;
};

}  // namespace

namespace core_session {

OfferParts make_offer_parts(CoreSession& s, std::shared_ptr<SafeRuntime> runtime,
                            std::shared_ptr<account_server::ServerClients> server) {
  std::weak_ptr<CoreSession> weak = s.weak_from_this();
  OfferParts out;
  out.lanes = std::make_shared<offers::OfferLanes>(std::make_shared<SessionLaneSide>(weak), runtime, s.clock_handle());
  auto book = std::make_shared<offers::OfferBook>(s.storage_handle(), s.offer_listener_slot, s.clock_handle());
  book->load(record::load_store_file<PendingSends>(s.data_dir() / std::string(offers::kPendingSendsFile)).value);
  auto ladder =
      std::make_shared<offers::PostAccept>(book, std::make_shared<SessionPostAcceptSide>(weak), runtime, s.clock_handle());
  auto signer = [weak]() -> std::optional<heartbeat::Signer> {
    auto session = weak.lock();
    auto id = session ? session->identity() : std::nullopt;
    if (!id) return std::nullopt;
    return heartbeat::Signer{id->account_id, id->device_id, id->device_seed};
  };
  out.service = std::make_shared<offers::OfferService>(offers::OfferServiceParts{
      .context = std::make_shared<SessionOfferContext>(
          weak, out.lanes, std::make_shared<offers::OfferBle>(std::make_shared<SessionBleLaneSide>(weak), book,
                                                              s.clock_handle())),
      .server = offers::healing_offer_server(std::move(server), signer, s.clock_handle()),
      .relations = s.peers_handle(),
      .book = std::move(book),
      .post_accept = std::move(ladder),
      .runtime = std::move(runtime),
      .clock = s.clock_handle(),
      .storage = s.storage_handle(),
  });
  out.service->load_answers(
      record::load_store_file<AnsweredOffers>(s.data_dir() / std::string(offers::kAnsweredOffersFile)).value);
  return out;
}

}  // namespace core_session

// ---- the session's offer verbs ------------------------------------------------------------

Result<std::string> CoreSession::create_transfer_offer(const std::string& to_account,
                                                       std::vector<std::pair<FileMeta, std::string>> files,
                                                       std::optional<std::string> target_device,
                                                       std::optional<offer_seal::PlainGroup> group,
                                                       bool serverless_ok) {
  return offers_->create_transfer_offer(to_account, std::move(files), std::move(target_device), std::move(group),
                                        serverless_ok);
}

void CoreSession::cancel_transfer_offer(const std::string& offer_id) { offers_->cancel_offer(offer_id); }

Status CoreSession::respond_transfer_offer(const std::string& offer_id, bool accept,
                                           std::optional<std::string> destination) {
  return offers_->respond_transfer_offer(offer_id, accept, std::move(destination));
}

Status CoreSession::retry_offer_send(const std::string& offer_id) { return offers_->retry_offer_send(offer_id); }

Status CoreSession::send_to_friend(const std::string& account_id, std::vector<std::pair<FileMeta, std::string>> files,
                                   std::shared_ptr<TransferEventListener> listener,
                                   std::optional<std::string> target_device) {
  SessionFriendSend side(*this);
  return offers::send_to_friend_with_id(side, account_id, files, std::move(listener), std::move(target_device));
}

Status CoreSession::post_accept_send(const std::string& offer_id, const PendingSend& send,
                                     std::shared_ptr<TransferEventListener> relay,
                                     const std::array<std::uint8_t, 16>& session_id) {
  auto own = identity();
  if (!own) return fail(PnError::no_account());
  std::optional<std::string> destination = offers_->book()->accepted_offer_device(offer_id);
  if (!destination) destination = send.target_device;
  if (send.to_account != own->account_id) {
    // The friend send, never turned into a new offer.
    SessionFriendSend side(*this);
    return offers::send_to_friend(side, send.to_account, send.files, std::move(relay), destination, false, session_id);
  }
  if (!destination) {
    const auto siblings = sibling_device_ids();
    if (siblings.empty())
      return fail(PnError::invalid_argument("same-account offer has no other roster device to send to"));
    destination = siblings.front();
  }
  if (!check_same_account_device(*destination))
    return fail(PnError::invalid_argument(
        fmt::format("same-account offer target {} is not a roster device", *destination)));
  auto opened = runtime().block_on(nearby_send().open_offer_send(*destination, descs_of(send.files), relay, session_id));
  if (!opened) return fail(opened.error());
  return nearby_send().run_send_session(**opened, outgoing_of(send.files));
}

void CoreSession::set_auto_send_listener(std::shared_ptr<TransferEventListener> listener) {
  std::shared_ptr<TransferEventListener> replaced;  // released after the lock
  auto slot = auto_send_listener_.lock();
  replaced = std::exchange(*slot, std::move(listener));
}

std::shared_ptr<TransferEventListener> CoreSession::auto_send_listener() {
  if (auto l = *auto_send_listener_.lock()) return l;
  return std::make_shared<SilentTransferListener>();
}

void CoreSession::on_offer_line(const ControlMessage& line, const std::string& peer_device_id) {
  if (const auto* offer = line.get_if<control::TransferOffer>()) {
    offers_->on_wire_transfer_offer(*offer, peer_device_id, account_of_device(peer_device_id));
  } else if (const auto* answer = line.get_if<control::TransferOfferRespond>()) {
    offers_->on_wire_offer_respond(*answer, peer_device_id);
  } else if (const auto* seen = line.get_if<control::TransferSeen>()) {
    (void)offers::on_transfer_seen(history_writer(*this), seen->transfer_id, peer_device_id, clock());
  } else {
    log::debug(kTarget, {{"kind", std::string(line.kind_name())}}, "not an offer line; dropped");
  }
}

}  // namespace pn
