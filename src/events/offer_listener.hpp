#pragma once
// The desktop's TransferOfferListener (offers, mailbox, sends to friends,
// and the two notices) and FriendEventListener. Borrowed texts are copied
// into the payload; every call emits one event.

#include <memory>

#include "events/app_handle.hpp"
#include "ports/friend_event_listener.hpp"
#include "ports/transfer_offer_listener.hpp"

namespace pn::desktop {

class TransferOfferListener final : public pn::TransferOfferListener {
 public:
  explicit TransferOfferListener(std::shared_ptr<AppHandle> app) : app_(std::move(app)) {}

  void on_incoming_offer(IncomingOffer offer) override;
  void on_offer_status(std::string_view offer_id, std::string_view status) override;
  void on_mailbox_notify(std::string_view item_id, std::string_view from_account, std::int64_t size_bytes) override;
  void on_transfer_fallback_available(std::string_view offer_id, std::string_view session_id,
                                      std::string_view peer_account) override;
  void on_transfer_history_changed() override;
  void on_offer_session_started(std::string_view offer_id, std::string_view session_id) override;
  void on_friend_send_started(std::string_view account_id, std::string_view transfer_id, std::string_view lane,
                              std::uint32_t file_count, std::uint64_t total_bytes) override;
  void on_offer_dismissed(std::string_view offer_id, std::string_view reason) override;
  void on_settings_changed() override;
  void on_friend_send_receipt(std::string_view transfer_id, std::string_view state) override;

 private:
  std::shared_ptr<AppHandle> app_;
};

class FriendEventListener final : public pn::FriendEventListener {
 public:
  explicit FriendEventListener(std::shared_ptr<AppHandle> app) : app_(std::move(app)) {}
  void on_event(FriendEvent event) override;

 private:
  std::shared_ptr<AppHandle> app_;
};

}  // namespace pn::desktop
