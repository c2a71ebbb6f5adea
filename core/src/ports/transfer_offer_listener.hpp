#pragma once
// What transfer offers, the mailbox and sends to friends report to the
// desktop: an offer arrived or changed status, a prompt was withdrawn, a
// mailbox item waits, a send to a friend started or was acknowledged, the
// session of an accepted offer started, the mailbox can stand in, and two
// plain notices. Each call comes after "offer listener lock" was released.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "domain/named_mutex.hpp"

namespace pn {

struct OfferFile {
  std::string name;
  std::uint64_t size = 0;
};

struct GroupTag {
  std::string group_id;
  std::optional<std::string> group_name;
};

// A received offer, opened, as the offer inbox hands it over.
struct IncomingOffer {
  std::string offer_id;
  std::string from_account;
  std::string from_display_name;
  std::vector<OfferFile> files;
  std::uint64_t total_size = 0;  // the offer's own figure, not a sum
  std::optional<GroupTag> group;
};

// The session sends the two notices itself; the offer, mailbox and friend
// services send the rest. An implementation that only counts notices may
// leave those at their defaults.
class TransferOfferListener {
 public:
  virtual ~TransferOfferListener() = default;
  virtual void on_incoming_offer(IncomingOffer /*offer*/) {}
  virtual void on_offer_status(std::string_view /*offer_id*/, std::string_view /*status*/) {}
  virtual void on_mailbox_notify(std::string_view /*item_id*/, std::string_view /*from_account*/,
                                 std::int64_t /*size_bytes*/) {}
  virtual void on_transfer_fallback_available(std::string_view /*offer_id*/, std::string_view /*session_id*/,
                                              std::string_view /*peer_account*/) {}
  virtual void on_transfer_history_changed() = 0;
  virtual void on_offer_session_started(std::string_view /*offer_id*/, std::string_view /*session_id*/) {}
  virtual void on_friend_send_started(std::string_view /*account_id*/, std::string_view /*transfer_id*/,
                                      std::string_view /*lane*/, std::uint32_t /*file_count*/,
                                      std::uint64_t /*total_bytes*/) {}
  virtual void on_offer_dismissed(std::string_view /*offer_id*/, std::string_view /*reason*/) {}
  virtual void on_settings_changed() = 0;
  virtual void on_friend_send_receipt(std::string_view /*transfer_id*/, std::string_view /*state*/) {}
};

// The slot the page's listener is registered in ("offer listener lock"),
// shared by whoever tells the page.
using OfferListenerSlot = Mutex<std::shared_ptr<TransferOfferListener>>;

}  // namespace pn
