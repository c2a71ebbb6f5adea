#pragma once
// An offer's files left in the mailbox when its live send gave up or its
// device-targeted offer expired: to a friend through the friend mailbox
// sender, to one of this account's own devices one file at a time, whole
// files either way. Refused while the offer's live send still runs, which
// would deliver the files twice.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "domain/pn_error.hpp"
#include "domain/record/stores.hpp"
#include "ports/transfer_event_listener.hpp"
#include "session/mailbox/mailbox_verbs.hpp"

namespace pn::mailbox {

// The history record of a fallback to an own device.
struct OwnFallbackRecord {
  std::string offer_id;
  std::string device_id;
  std::string account_id;
  std::vector<std::pair<std::string, std::uint64_t>> files;  // name, size
  std::size_t sent = 0;
  std::int64_t started_at = 0;  // Unix seconds
  std::optional<PnError> error;
};

class OfferFallbackContext {
 public:
  virtual ~OfferFallbackContext() = default;
  virtual bool declined(const std::string& offer_id) = 0;
  virtual std::optional<PendingSend> pending_send(const std::string& offer_id) = 0;
  // Whether the offer's post-accept send runs now.
  virtual bool live_send_running(const std::string& offer_id) = 0;
  // This device's account id; nothing without an identity.
  virtual std::optional<std::string> own_account() = 0;
  virtual std::optional<std::string> accepted_device(const std::string& offer_id) = 0;
  // The offer's file offsets, consumed.
  virtual void drop_frontier(const std::string& offer_id) = 0;
  virtual std::shared_ptr<TransferEventListener> listener() = 0;
  virtual std::int64_t now_s() = 0;
  virtual Status send_to_friend(const std::string& account_id, const std::vector<FriendFile>& files,
                                const std::optional<std::string>& device,
                                std::shared_ptr<TransferEventListener> listener) = 0;
  // The own device the files go to, from the accepting or target device:
  // InvalidArgument "same-account offer target {} is not a roster device"
  // (this device, or one the roster does not hold) and "same-account offer
  // has no other roster device to send to".
  virtual Result<std::string> resolve_own_device(const std::optional<std::string>& device) = 0;
  // One file to an own device, its progress told as the offer's: the item id.
  virtual Result<std::string> send_to_own_device(const std::string& device_id, const std::string& path,
                                                 const std::string& name, const std::string& offer_id,
                                                 const std::string& file_id) = 0;
  virtual void record_history(OwnFallbackRecord record) = 0;
};

// Blocks its thread.
Status send_offer_files_via_mailbox(OfferFallbackContext& ctx, const std::string& offer_id);

}  // namespace pn::mailbox
