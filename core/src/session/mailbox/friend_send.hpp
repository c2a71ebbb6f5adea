#pragma once
// Files for a friend through the mailbox: one envelope per file, wrapped to
// the friend's pinned account key (every device of that account opens it),
// uploaded under one batch reference, each upload recorded for the
// receipts the presence heartbeat brings back ("delivered", "downloaded").

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "domain/crypto/primitives.hpp"
#include "domain/pn_error.hpp"
#include "domain/record/stores.hpp"
#include "ports/transfer_event_listener.hpp"
#include "session/mailbox/mailbox_service.hpp"
#include "session/mailbox/mailbox_verbs.hpp"
#include "session/signal/presence.hpp"
#include "transfer/history_store.hpp"

namespace pn::mailbox {

// One file of a friend send, checked by the command that hands it over.
// What the friend sender asks of the program around it.
class FriendSendContext {
 public:
  virtual ~FriendSendContext() = default;
  // The friend's pinned Ed25519 account key: InvalidArgument "account {} is
  // not a friend" for anyone else.
  virtual Result<crypto::PublicKey32> friend_account_key(const std::string& account_id) = 0;
  // The device ids the friend key fetch serves for the friend.
  virtual Result<std::vector<std::string>> friend_device_ids(const std::string& account_id) = 0;
  // The contact's handle, when it has one.
  virtual std::optional<std::string> friend_display_name(const std::string& account_id) = 0;
  // "onFriendSendStarted" to the page, when a listener is registered.
  virtual void announce_started(const std::string& account_id, const std::string& transfer_id,
                                const std::string& lane, std::size_t file_count, std::uint64_t total_bytes) = 0;
  // Appends the record to the transfer history (best-effort).
  virtual void record_history(TransferHistoryRecord record) = 0;
};

struct FriendSendParts {
  std::shared_ptr<MailboxService> mailbox;
  std::shared_ptr<MailboxContext> identity;
  std::shared_ptr<FriendSendContext> context;
  // The heartbeat's receipt book, which the presence answers feed.
  std::shared_ptr<FriendSendBatches> receipts;
  std::shared_ptr<Clock> clock;
  crypto::RandomSource* random = nullptr;
};

class FriendMailboxSender final : public FriendMailboxVerbs {
 public:
  explicit FriendMailboxSender(FriendSendParts parts);

  // The verb behind `send_to_friend_via_mailbox`: checks the files and the
  // target device, makes a batch reference from 16 CSPRNG bytes, announces
  // the send (lane "mailbox") and hands it to `send_files`. The reference.
  Result<std::string> send_via_mailbox(const std::string& account_id, const std::vector<FriendFile>& files,
                                       const std::optional<std::string>& target_device,
                                       std::shared_ptr<TransferEventListener> listener,
                                       std::optional<EnvelopeGroup> group,
                                       const std::map<Id16, std::uint64_t>& resume_offsets) override;
  // One group member's files under a fresh group batch reference, "g:" +
  // the group id + ":" + 16 hex of CSPRNG bytes, announced (lane
  // "mailbox") and handed to `send_files` with the group tag. The reference.
  Result<std::string> send_group_member(const std::string& account_id, const std::vector<FriendFile>& files,
                                        const EnvelopeGroup& group,
                                        std::shared_ptr<TransferEventListener> listener) override;
  // Every file as one envelope under `batch_ref`, in order; after each
  // upload the receipt book learns the item and the listener the file. The
  // first failure stops the loop: the listener hears it and the batch is
  // forgotten. The send goes to the history either way.
  Status send_files(const std::string& account_id, const std::optional<std::string>& target_device,
                    const std::string& batch_ref, const std::vector<FriendFile>& files,
                    std::shared_ptr<TransferEventListener> listener, std::optional<EnvelopeGroup> group,
                    const std::map<Id16, std::uint64_t>& resume_offsets);

 private:
  FriendSendParts p_;
};

}  // namespace pn::mailbox
