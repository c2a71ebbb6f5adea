#include "commands/mailbox_sends.hpp"

#include "domain/crypto/encoding.hpp"
#include "runtime/core_session/core_session.hpp"
#include "session/friends/friends_service.hpp"
#include "session/groups/groups_service.hpp"

namespace pn::desktop::commands {

namespace {

class SessionGroupSend final : public groups::GroupSendContext {
 public:
  SessionGroupSend(std::shared_ptr<CoreSession> core, std::vector<sessions::OutgoingFile> files,
                   std::shared_ptr<pn::TransferEventListener> listener)
      : core_(std::move(core)), files_(friend_files(files)), listener_(std::move(listener)) {}

  Result<GroupRecord> group_for_send(const std::string& group_id) override {
    return core_->groups().get_group(group_id);
  }
  Status refresh() override {
    auto listed = core_->groups().refresh();
    if (!listed) return fail(listed.error());
    return {};
  }
  std::int64_t refreshed_at() override { return core_->groups().refreshed_at(); }
  std::int64_t now_s() override { return core_->clock().unix_now_ms() / 1000; }
  Result<std::string> own_account() override {
    auto ids = core_->identity_ids();
    if (!ids) return fail(PnError::no_account());
    return ids->account_id;
  }
  groups::MemberFacts member_facts() override {
    groups::MemberFacts facts;
    for (const auto& row : core_->friends().friends_snapshot()) {
      facts.friends.insert(row.account_id);
      if (row.online) facts.online.insert(row.account_id);
    }
    facts.signalling = core_->signal_client() != nullptr;
    return facts;
  }
  // This program makes no transfer offers yet: a member reachable now is
  // served through the mailbox after this refusal, as after any failed offer.
  Result<std::string> offer(const std::string&, const GroupRecord&) override {
    return fail(ErrorKind::Internal, "transfer offers are not running on this device");
  }
  Result<std::string> mail(const std::string& member, const GroupRecord& group) override {
    return core_->friend_mailbox().send_group_member(member, files_, mailbox::EnvelopeGroup{group.id, group.name},
                                                     listener_);
  }

 private:
  const std::shared_ptr<CoreSession> core_;
  const std::vector<mailbox::FriendFile> files_;
  const std::shared_ptr<pn::TransferEventListener> listener_;
};

}  // namespace

std::vector<mailbox::FriendFile> friend_files(const std::vector<sessions::OutgoingFile>& files) {
  std::vector<mailbox::FriendFile> out;
  out.reserve(files.size());
  for (const auto& f : files)
    out.push_back(mailbox::FriendFile{f.desc.file_id, f.path, f.desc.file_name, f.desc.size,
                                      encoding::to_hex(f.desc.sha256)});
  return out;
}

std::unique_ptr<groups::GroupSendContext> session_group_send(std::shared_ptr<CoreSession> core,
                                                             std::vector<sessions::OutgoingFile> files,
                                                             std::shared_ptr<pn::TransferEventListener> listener) {
  return std::make_unique<SessionGroupSend>(std::move(core), std::move(files), std::move(listener));
}

}  // namespace pn::desktop::commands
