#include "events/offer_listener.hpp"

#include "events/emitter.hpp"

namespace pn::desktop {

namespace {

// Members in the order given; each text copied.
Json texts(std::initializer_list<std::pair<const char*, std::string_view>> members) {
  Json j = Json::object();
  for (const auto& [name, value] : members) j[name] = std::string(value);
  return j;
}

}  // namespace

void TransferOfferListener::on_incoming_offer(IncomingOffer offer) {
  Json j = Json::object();
  j["offer_id"] = std::move(offer.offer_id);
  j["from_account"] = std::move(offer.from_account);
  j["from_display_name"] = std::move(offer.from_display_name);
  Json files = Json::array();
  for (auto& f : offer.files) {
    Json file = Json::object();
    file["name"] = std::move(f.name);
    file["size"] = f.size;
    files.push_back(std::move(file));
  }
  j["files"] = std::move(files);
  j["total_size"] = offer.total_size;
  if (offer.group) {
    j["group_id"] = std::move(offer.group->group_id);
    j["group_name"] = offer.group->group_name ? Json(std::move(*offer.group->group_name)) : Json(nullptr);
  } else {
    j["group_id"] = nullptr;
    j["group_name"] = nullptr;
  }
  events::emit_event(*app_, "onIncomingOffer", j);
}

void TransferOfferListener::on_offer_status(std::string_view offer_id, std::string_view status) {
  events::emit_event(*app_, "onOfferStatus", texts({{"offer_id", offer_id}, {"status", status}}));
}

void TransferOfferListener::on_mailbox_notify(std::string_view item_id, std::string_view from_account,
                                              std::int64_t size_bytes) {
  Json j = texts({{"item_id", item_id}, {"from_account", from_account}});
  j["size_bytes"] = size_bytes;
  events::emit_event(*app_, "onMailboxNotify", j);
}

void TransferOfferListener::on_transfer_fallback_available(std::string_view offer_id, std::string_view session_id,
                                                           std::string_view peer_account) {
  events::emit_event(*app_, "onTransferFallbackAvailable",
                     texts({{"offer_id", offer_id}, {"session_id", session_id}, {"peer_account", peer_account}}));
}

void TransferOfferListener::on_transfer_history_changed() { events::emit_event(*app_, "onTransferHistoryChanged"); }

void TransferOfferListener::on_offer_session_started(std::string_view offer_id, std::string_view session_id) {
  events::emit_event(*app_, "onOfferSessionStarted", texts({{"offer_id", offer_id}, {"session_id", session_id}}));
}

void TransferOfferListener::on_friend_send_started(std::string_view account_id, std::string_view transfer_id,
                                                   std::string_view lane, std::uint32_t file_count,
                                                   std::uint64_t total_bytes) {
  Json j = texts({{"accountId", account_id}, {"transferId", transfer_id}, {"lane", lane}});
  j["fileCount"] = file_count;
  j["totalBytes"] = total_bytes;
  events::emit_event(*app_, "onFriendSendStarted", j);
}

void TransferOfferListener::on_offer_dismissed(std::string_view offer_id, std::string_view reason) {
  events::emit_event(*app_, "onOfferDismissed", texts({{"offer_id", offer_id}, {"reason", reason}}));
}

void TransferOfferListener::on_settings_changed() { events::emit_event(*app_, "onSettingsChanged"); }

void TransferOfferListener::on_friend_send_receipt(std::string_view transfer_id, std::string_view state) {
  events::emit_event(*app_, "onFriendSendReceipt", texts({{"transferId", transfer_id}, {"state", state}}));
}

void FriendEventListener::on_event(FriendEvent event) {
  Json j = Json::object();
  switch (event.kind) {
    case FriendEvent::Kind::FriendRequest:
      j["from_account"] = std::move(event.account);
      return events::emit_event(*app_, "onFriendRequest", j);
    case FriendEvent::Kind::FriendAccepted:
      j["account"] = std::move(event.account);
      return events::emit_event(*app_, "onFriendAccepted", j);
    case FriendEvent::Kind::FriendPresence:
      j["account"] = std::move(event.account);
      j["online"] = event.online;
      return events::emit_event(*app_, "onFriendPresence", j);
    case FriendEvent::Kind::FriendsChanged: return events::emit_event(*app_, "onFriendsChanged");
    case FriendEvent::Kind::GroupsChanged: return events::emit_event(*app_, "onGroupsChanged");
  }
}

}  // namespace pn::desktop
