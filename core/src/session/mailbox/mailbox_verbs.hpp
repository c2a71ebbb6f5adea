#pragma once
// The mailbox as the page's mailbox, friend and group send commands reach
// it: the items waiting for this device and the files left for another
// device of the account or for a friend; what the session hands out
// instead of the mailbox service and the friend mailbox sender. Every verb
// blocks: plain threads only.

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "domain/pn_error.hpp"
#include "domain/record/stores.hpp"
#include "ports/transfer_event_listener.hpp"
#include "transfer/mailbox.hpp"
#include "wires/server_api/ops_mailbox.hpp"

namespace pn::mailbox {

struct FriendFile {
  Id16 file_id{};
  std::filesystem::path path;
  std::string name;
  std::uint64_t size = 0;
  // The complete file's SHA-256, for a file sent from a resume offset on.
  std::string sha256_hex;
};

class MailboxVerbs {
 public:
  virtual ~MailboxVerbs() = default;
  virtual Result<std::vector<server_api::MailboxItem>> list() = 0;
  // Completes each item without downloading it; the first failure stops.
  // Whatever a fetch of them left on disk goes either way.
  virtual Status decline(const std::vector<std::string>& item_ids) = 0;
  // One file for another device of this account: its published key from the
  // account's fields, vouched for by the account and checked against the
  // verified roster. The new item's id.
  virtual Result<std::string> send_to_own_device(const std::string& recipient, const std::filesystem::path& path,
                                                 const std::string& filename, const std::string& mime,
                                                 std::shared_ptr<TransferEventListener> listener = nullptr,
                                                 std::string transfer_id = {}, std::string file_id = {}) = 0;
};

class FriendMailboxVerbs {
 public:
  virtual ~FriendMailboxVerbs() = default;
  // The verb behind `send_to_friend_via_mailbox`: checks the files and the
  // target device, makes a batch reference from 16 CSPRNG bytes, announces
  // the send (lane "mailbox") and hands it on. The reference.
  virtual Result<std::string> send_via_mailbox(const std::string& account_id, const std::vector<FriendFile>& files,
                                               const std::optional<std::string>& target_device,
                                               std::shared_ptr<TransferEventListener> listener,
                                               std::optional<EnvelopeGroup> group,
                                               const std::map<Id16, std::uint64_t>& resume_offsets) = 0;
  // One group member's files under a fresh group batch reference, "g:" +
  // the group id + ":" + 16 hex of CSPRNG bytes, announced (lane
  // "mailbox") and handed on with the group tag. The reference.
  virtual Result<std::string> send_group_member(const std::string& account_id, const std::vector<FriendFile>& files,
                                                const EnvelopeGroup& group,
                                                std::shared_ptr<TransferEventListener> listener) = 0;
};

}  // namespace pn::mailbox
