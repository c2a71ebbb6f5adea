/*
 * Sends files to an account through the mailbox, one sealed envelope per file under a shared batch
 * reference. Both entry points check their input, draw a random reference, announce the send and
 * pass it to `send_files`, which uploads the files one after another. The reference ties together
 * the upload requests, the receipt book, the listener calls and the history record. The upload
 * loop stops at its first failure, and both outcomes then run through the same closing steps,
 * which write the history.
 */
#include "session/mailbox/friend_send.hpp"

#include <fmt/format.h>

#include "domain/crypto/encoding.hpp"
#include "domain/crypto/sibling_beacon.hpp"

namespace pn::mailbox {

namespace asio = boost::asio;

FriendMailboxSender::FriendMailboxSender(FriendSendParts parts) : p_(std::move(parts)) {
  // A null source falls back to the system's, so later code can use the pointer without a check.
  if (!p_.random) p_.random = &crypto::os_random();
}

Result<std::string> FriendMailboxSender::send_via_mailbox(const std::string& account_id,
                                                          const std::vector<FriendFile>& files,
                                                          const std::optional<std::string>& target_device,
                                                          std::shared_ptr<TransferEventListener> listener,
                                                          std::optional<EnvelopeGroup> group,
                                                          const std::map<Id16, std::uint64_t>& resume_offsets) {
  if (files.empty()) return fail(ErrorKind::InvalidArgument, "send_to_friend_via_mailbox: no files");
  if (!p_.identity->identity()) return fail(PnError::no_account());
  // The device list must be fetched even when no target is given; a failure here ends the send
  // before it is announced.
  auto devices = p_.context->friend_device_ids(account_id);
  if (!devices) return fail(devices.error());
  if (target_device && std::find(devices->begin(), devices->end(), *target_device) == devices->end())
    return fail(ErrorKind::InvalidArgument, "friend {}: target device not available", account_id);
  // 16 random bytes give a reference of 32 hex digits.
  std::array<std::uint8_t, 16> raw{};
  if (auto r = p_.random->fill(raw); !r) return fail(ErrorKind::Internal, "csprng batch_ref: {}", r.error());
  const std::string batch_ref = encoding::to_hex(raw);
  std::uint64_t total = 0;
  for (const auto& f : files) total += f.size;
  p_.context->announce_started(account_id, batch_ref, "mailbox", files.size(), total);
  if (auto s = send_files(account_id, target_device, batch_ref, files, std::move(listener), std::move(group),
                          resume_offsets);
      !s)
    return fail(s.error());
  return batch_ref;
}

Result<std::string> FriendMailboxSender::send_group_member(const std::string& account_id,
                                                           const std::vector<FriendFile>& files,
                                                           const EnvelopeGroup& group,
                                                           std::shared_ptr<TransferEventListener> listener) {
  if (!p_.identity->identity()) return fail(PnError::no_account());
  // The id goes unchanged between the colons of the reference, so its form is checked first. A
  // 32-digit id gives 2 + 32 + 1 + 16 = 51 characters.
  if ((group.id.size() != 16 && group.id.size() != 32) || !encoding::is_lower_hex(group.id))
    return fail(ErrorKind::InvalidArgument, "group batch_ref: group id must be lowercase hex of the group-id width");
  std::array<std::uint8_t, 8> raw{};
  if (auto r = p_.random->fill(raw); !r) return fail(ErrorKind::InvalidArgument, "csprng group batch_ref: {}", r.error());
  const std::string batch_ref = "g:" + group.id + ":" + encoding::to_hex(raw);
  std::uint64_t total = 0;
  for (const auto& f : files) total += f.size;
  p_.context->announce_started(account_id, batch_ref, "mailbox", files.size(), total);
  // No target device and no resume offsets: each file of a group send starts at offset 0.
  if (auto s = send_files(account_id, std::nullopt, batch_ref, files, std::move(listener), group, {}); !s)
    return fail(s.error());
  return batch_ref;
}

Status FriendMailboxSender::send_files(const std::string& account_id, const std::optional<std::string>& target_device,
                                       const std::string& batch_ref, const std::vector<FriendFile>& files,
                                       std::shared_ptr<TransferEventListener> listener,
                                       std::optional<EnvelopeGroup> group,
                                       const std::map<Id16, std::uint64_t>& resume_offsets) {
  auto id = p_.identity->identity();
  if (!id) return fail(PnError::no_account());
  auto pinned = p_.context->friend_account_key(account_id);
  if (!pinned) return fail(pinned.error());
  // The pinned key is an Ed25519 signing key, while sealing needs its X25519 form. It is converted
  // once and used for every file. A failure up to here returns before the loop, with no listener
  // call and no history record.
  auto recipient = beacon::ed25519_pub_to_x25519(*pinned);
  if (!recipient) return fail(ErrorKind::InvalidArgument, "offer seal: bad account pubkey: {}", "not a curve point");
  // Only a send to this account's own devices names the sending device.
  const std::string from_device = account_id == id->account_id ? id->device_id : std::string();
  // Milliseconds cut to whole seconds, 5999 giving 5. The upload tags and the history record share
  // this one value.
  const std::int64_t started = p_.clock->unix_now_ms() / 1000;

  Status outcome{};
  for (const auto& f : files) {
    const auto off = resume_offsets.find(f.file_id);
    // A file without an entry in the map is sent from its beginning.
    const std::uint64_t offset = off == resume_offsets.end() ? 0 : off->second;
    auto built = build_friend_file(f.path, *recipient, f.name, from_device, group, offset, f.sha256_hex,
                                   id->account_seed);
    if (!built) {
      // Leaves the loop instead of returning, so that the failure still reaches the listener, the
      // receipt book and the history below.
      outcome = fail(built.error());
      break;
    }
    UploadRequest request;
    request.to_account = account_id;
    request.to_device = target_device.value_or("");
    // The count is the whole batch, not the files sent so far.
    request.batch = UploadBatch{batch_ref, static_cast<std::int64_t>(files.size())};
    request.tag = UploadTag{batch_ref, encoding::to_hex(f.file_id), f.name, f.size, account_id,
                            target_device.value_or(""), started};
    // Copied, not moved: later files and the failure path need the listener too.
    request.listener = listener;
    auto up = p_.mailbox->upload(*built, std::move(request));
    if (!up) {
      outcome = fail(up.error());
      break;
    }
    // Recorded only after the upload, because the item id comes from its answer.
    p_.receipts->add_batch(batch_ref, {up->item_id}, static_cast<std::uint32_t>(files.size()));
    if (listener) listener->on_file_completed(batch_ref, encoding::to_hex(f.file_id));
  }
  if (!outcome) {
    if (listener) listener->on_session_failed(batch_ref, outcome.error());
    // Forgets the whole batch, including items uploaded before the failure: if the second of three
    // files fails, the first one's entry goes too.
    p_.receipts->remove_batch(batch_ref);
  }

  TransferHistoryRecord rec;
  rec.id = batch_ref;
  rec.peer_account_id = account_id;
  rec.peer_display_name = p_.context->friend_display_name(account_id);
  rec.direction = TransferDirection::Send;
  for (const auto& f : files) {
    // All or nothing: with files of 100 and 50 bytes and the second failing, both get 0 here,
    // while `total_bytes` is still 150.
    rec.files.push_back(TransferHistoryFile{f.name, f.size, outcome ? f.size : 0, std::nullopt});
    rec.total_bytes += f.size;
  }
  if (outcome) {
    rec.status = {TransferStatus::Kind::Completed};
  } else {
    rec.status = {TransferStatus::Kind::Failed};
    rec.failure_reason = outcome.error().display();
    rec.failure_code = outcome.error().code();
  }
  rec.started_at = started;
  rec.ended_at = p_.clock->unix_now_ms() / 1000;
  rec.path_class = PathClass::Mailbox;
  p_.context->record_history(std::move(rec));
  // The outcome of the uploads is returned after the history is handed over, and recording doesn't
  // change it.
  return outcome;
}

}  // namespace pn::mailbox
