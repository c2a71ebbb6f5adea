/*
 * Lets the group send and the offer fallback run against a live core session. Two adapters
 * implement the abstract contexts and forward to the session's groups, friends, offer and mailbox
 * services; both share ownership of the session, so it lives at least as long as they do. Checked
 * outgoing files are converted to the mailbox sender's form, and the group adapter keeps a second
 * list of metadata and paths for offers. The factories at the end hand out the adapters as their
 * abstract types, so callers depend on the interface alone.
 */
#include "commands/mailbox_sends.hpp"

#include "domain/crypto/encoding.hpp"
#include "obs/log/log.hpp"
#include "runtime/core_session/core_session.hpp"
#include "runtime/core_session/verbs/accounts.hpp"
#include "runtime/core_session/verbs/local.hpp"
#include "runtime/core_session/verbs/friends.hpp"

namespace pn::desktop::commands {

namespace {

// Keeps the files in two forms because a member is served in one of two ways: offer() passes
// metadata with paths, mail() passes the mailbox sender's own file list.
class SessionGroupSend final : public groups::GroupSendContext {
 public:
  SessionGroupSend(std::shared_ptr<CoreSession> core, std::vector<sessions::OutgoingFile> files,
                   std::shared_ptr<pn::TransferEventListener> listener)
      : core_(std::move(core)), files_(friend_files(files)), listener_(std::move(listener)) {
    for (auto& f : files) offered_.emplace_back(f.desc, f.path.string());
  }

  Result<GroupRecord> group_for_send(const std::string& group_id) override {
    return core_->groups().get_group(group_id);
  }
  // The returned listing is dropped; the caller learns only whether the refresh worked.
  Status refresh() override {
    auto listed = core_->groups().refresh();
    if (!listed) return fail(listed.error());
    return {};
  }
  std::int64_t refreshed_at() override { return core_->groups().refreshed_at(); }
  // Whole seconds, rounded down: 1999 ms gives 1.
  std::int64_t now_s() override { return core_->clock().unix_now_ms() / 1000; }
  Result<std::string> own_account() override {
    auto ids = core_->identity_ids();
    if (!ids) return fail(PnError::no_account());
    return ids->account_id;
  }
  // Each friend enters friends and those online enter online too, so online is a subset of
  // friends. Both sets come from one snapshot and cannot disagree about a friend whose state
  // changes meanwhile.
  groups::MemberFacts member_facts() override {
    groups::MemberFacts facts;
    for (const auto& row : core_->friends().friends_snapshot()) {
      facts.friends.insert(row.account_id);
      if (row.online) facts.online.insert(row.account_id);
    }
    // True when a signalling client exists at this moment; the client itself is not kept.
    facts.signalling = core_->signalling()->signal_client() != nullptr;
    return facts;
  }
  // Not over the LAN control lane alone: an offer the server cannot take
  // fails, and the member is mailboxed.
  Result<std::string> offer(const std::string& member, const GroupRecord& group) override {
    return core_->transfer_offers().create_transfer_offer(member, offered_, std::nullopt,
                                                          offer_seal::PlainGroup{group.id, group.name}, false);
  }
  Result<std::string> mail(const std::string& member, const GroupRecord& group) override {
    return core_->friend_mailbox().send_group_member(member, files_, mailbox::EnvelopeGroup{group.id, group.name},
                                                     listener_);
  }

 private:
  const std::shared_ptr<CoreSession> core_;
  const std::vector<mailbox::FriendFile> files_;
  std::vector<std::pair<pn::FileMeta, std::string>> offered_;
  const std::shared_ptr<pn::TransferEventListener> listener_;
};

// A fallback's history names no peer but by its ids.
class NoPeerNames final : public offers::PeerNames {
 public:
  std::optional<std::string> friend_name(const std::string&) override { return std::nullopt; }
  std::optional<std::string> own_device_name(const std::string&) override { return std::nullopt; }
  std::optional<std::string> unified_name(const std::string&) override { return std::nullopt; }
};

// Holds no offer state of its own: each question goes to the session when it is asked, so two
// calls in a row may get different answers.
class SessionOfferFallback final : public mailbox::OfferFallbackContext {
 public:
  explicit SessionOfferFallback(std::shared_ptr<CoreSession> core) : core_(std::move(core)) {}
  bool declined(const std::string& offer_id) override {
    return core_->transfer_offers().offer_declined(offer_id);
  }
  std::optional<PendingSend> pending_send(const std::string& offer_id) override {
    return core_->transfer_offers().pending_send(offer_id);
  }
  bool live_send_running(const std::string& offer_id) override {
    return core_->transfer_offers().live_send_running(offer_id);
  }
  // Having no identity is an empty answer here, while the group send's own_account fails with
  // no_account.
  std::optional<std::string> own_account() override {
    auto ids = core_->identity_ids();
    if (!ids) return std::nullopt;
    return ids->account_id;
  }
  std::optional<std::string> accepted_device(const std::string& offer_id) override {
    return core_->transfer_offers().accepted_offer_device(offer_id);
  }
  void drop_frontier(const std::string& offer_id) override { (void)core_->transfer_offers().take_frontier(offer_id); }
  std::shared_ptr<pn::TransferEventListener> listener() override { return core_->offer_sends().auto_send_listener(); }
  std::int64_t now_s() override { return core_->clock().unix_now_ms() / 1000; }
  Status send_to_friend(const std::string& account_id, const std::vector<mailbox::FriendFile>& files,
                        const std::optional<std::string>& device,
                        std::shared_ptr<pn::TransferEventListener> listener) override {
    // The reference returned for the mailing is dropped, and only its error is passed on.
    auto ref =
        core_->friend_mailbox().send_via_mailbox(account_id, files, device, std::move(listener), std::nullopt, {});
    if (!ref) return fail(ref.error());
    return {};
  }
  // The device named, else the first other device of the account's
  // roster, as the live send after an accept picks it; never this device
  // itself, nor one the roster does not hold or has revoked.
  Result<std::string> resolve_own_device(const std::optional<std::string>& device) override {
    auto& relations = core_->relations();
    std::string id;
    if (device) {
      // A named device is first resolved to an id; the roster check below then applies to it just
      // as to a device picked here.
      id = core_->account().resolve_device_ref(*device);
    } else {
      const auto siblings = relations.sibling_device_ids();
      if (siblings.empty())
        return fail(ErrorKind::InvalidArgument, "same-account offer has no other roster device to send to");
      id = siblings.front();
    }
    if (!relations.check_own_device(id))
      return fail(ErrorKind::InvalidArgument, "same-account offer target {} is not a roster device", id);
    return id;
  }
  // Sends one file per call, by its path. The listener is looked up anew each time, so a change
  // between two files takes effect with the second.
  Result<std::string> send_to_own_device(const std::string& device_id, const std::string& path,
                                         const std::string& name, const std::string& offer_id,
                                         const std::string& file_id) override {
    return core_->mailbox().send_to_own_device(device_id, path, name, "application/octet-stream", listener(),
                                               offer_id, file_id);
  }
  // Writes the outcome of a fallback to the transfer history. The method returns nothing, so a
  // failed write is only logged and does not turn the send itself into a failure.
  void record_history(mailbox::OwnFallbackRecord r) override {
    offers::SendRecordInput in;
    // The record carries the offer's own id rather than a fresh one, which ties the history entry
    // to the offer.
    in.id = r.offer_id;
    in.peer_device_id = r.device_id;
    in.peer_account_id = r.account_id;
    in.files = std::move(r.files);
    in.in_progress_index = r.sent;
    in.started_at = r.started_at;
    in.path_class = PathClass::Mailbox;
    in.error = std::move(r.error);
    NoPeerNames names;
    if (auto written = core_->settings().upsert_history_record(offers::build_send_record(in, names, now_s())); !written)
      log::warn(offers::kHistoryTarget, {{"error", written.error().display()}},
                "persist mailbox fallback history failed");
  }

 private:
  const std::shared_ptr<CoreSession> core_;
};

}  // namespace

// Gives one entry per input file, in the same order, and an empty list for an empty input. The
// hash changes from raw bytes to hex text on the way.
std::vector<mailbox::FriendFile> friend_files(const std::vector<sessions::OutgoingFile>& files) {
  std::vector<mailbox::FriendFile> out;
  out.reserve(files.size());
  for (const auto& f : files)
    out.push_back(mailbox::FriendFile{f.desc.file_id, f.path, f.desc.file_name, f.desc.size,
                                      encoding::to_hex(f.desc.sha256)});
  return out;
}

std::unique_ptr<mailbox::OfferFallbackContext> session_offer_fallback(std::shared_ptr<CoreSession> core) {
  return std::make_unique<SessionOfferFallback>(std::move(core));
}

// The file list is taken by value and moved on, so the context does not depend on the caller's
// list after this returns.
std::unique_ptr<groups::GroupSendContext> session_group_send(std::shared_ptr<CoreSession> core,
                                                             std::vector<sessions::OutgoingFile> files,
                                                             std::shared_ptr<pn::TransferEventListener> listener) {
  return std::make_unique<SessionGroupSend>(std::move(core), std::move(files), std::move(listener));
}

}  // namespace pn::desktop::commands
