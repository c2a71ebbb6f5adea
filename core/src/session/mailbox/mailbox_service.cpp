#include "session/mailbox/mailbox_service.hpp"

#include <set>

#include "domain/crypto/mailbox.hpp"
#include "session/mailbox/recipient_keys.hpp"

namespace pn::mailbox {

namespace asio = boost::asio;

MailboxService::MailboxService(MailboxParts parts)
    : clock_(std::move(parts.clock)),
      runtime_(std::move(parts.runtime)),
      context_(std::move(parts.context)),
      server_(std::move(parts.server)),
      roster_(std::move(parts.roster)) {}

void MailboxService::start() { running_.store(true); }
void MailboxService::async_stop() { running_.store(false); }

Result<MailboxService::Call> MailboxService::begin_call() {
  if (!running_.load()) return fail(ErrorKind::Internal, std::string(kNotRunning));
  auto api = server_->client();
  if (!api) return fail(api.error());
  auto id = context_->identity();
  if (!id) return fail(PnError::no_account());
  ServerAuth auth{id->account_id, id->device_id, id->device_seed};
  return Call{std::move(*api), std::move(*id), std::move(auth)};
}

Result<std::vector<server_api::MailboxItem>> MailboxService::list() {
  auto call = begin_call();
  if (!call) return fail(call.error());
  auto listed = runtime_->block_on(list_items(env(), *call->api, call->auth));
  if (!listed) return fail(listed.error().to_pn_error());
  return std::move(*listed);
}

Result<DownloadResult> MailboxService::download(const server_api::MailboxItem& item,
                                                const std::filesystem::path& part_path, Completion completion) {
  auto call = begin_call();
  if (!call) return fail(call.error());
  std::vector<crypto::SecretKey32> secrets{call->id.x25519_secret,
                                           crypto::mailbox::account_unwrap_secret(call->id.account_seed)};
  auto got = runtime_->block_on(
      download_item(env(), *call->api, call->auth, item, std::move(secrets), part_path, completion));
  if (!got) return fail(got.error().to_pn_error());
  return std::move(*got);
}

Status MailboxService::complete(const std::string& item_id, std::int64_t block_count) {
  auto call = begin_call();
  if (!call) return fail(call.error());
  auto done = runtime_->block_on(complete_item(env(), *call->api, call->auth, item_id, block_count));
  if (!done) return fail(done.error().to_pn_error());
  return {};
}

Status MailboxService::decline(const std::vector<std::string>& item_ids) {
  auto call = begin_call();
  if (!call) return fail(call.error());
  auto done = runtime_->block_on(decline_batch(env(), *call->api, call->auth, item_ids));
  if (!done) return fail(done.error().to_pn_error());
  return {};
}

Result<UploadResult> MailboxService::upload(const std::string& to_account, const std::string& to_device,
                                            const MailboxEnvelope& envelope, std::optional<UploadBatch> batch) {
  auto call = begin_call();
  if (!call) return fail(call.error());
  auto done = runtime_->block_on(
      mailbox::upload(env(), *call->api, call->auth, to_account, to_device, envelope, 0, std::move(batch)));
  if (!done) return fail(done.error().to_pn_error());
  return std::move(*done);
}

Result<std::string> MailboxService::send_to_own_device(const std::string& recipient_ref,
                                                       const std::filesystem::path& path,
                                                       const std::string& filename, const std::string& mime) {
  auto call = begin_call();
  if (!call) return fail(call.error());
  if (auto c = roster_->check_client(); !c) return fail(c.error());
  const std::string recipient = context_->resolve_device_ref(recipient_ref);
  const auto& id = call->id;
  const std::int64_t now = clock_->unix_now_ms() / 1000;

  auto roster = runtime_->block_on(
      roster_->fetch_verified_roster(DeviceCredentials{id.device_id, id.device_seed}, id.account_pub));
  if (!roster) return fail(to_pn_error(std::move(roster.error())));
  std::set<std::string> revoked;
  for (const auto& r : roster->revocations) revoked.insert(r.device_id);
  std::set<std::string> usable;
  for (const auto& d : roster->devices)
    if (!revoked.contains(d.device_id)) usable.insert(d.device_id);

  auto fields = runtime_->block_on(roster_->field_sync_pass(id.device_id, id.account_id, id.account_seed, {}, now));
  if (!fields) return fail(to_pn_error(std::move(fields.error())));
  const auto keys = published_recipient_keys(*fields, usable);
  const auto key = keys.find(recipient);
  if (key == keys.end()) return fail(MailboxError::no_recipient_key(recipient).to_pn_error());

  const crypto::PublicKey32 recipient_key = key->second;
  auto built = runtime_->block_on([&]() -> asio::awaitable<std::optional<Result<MailboxEnvelope>>> {
    co_return co_await runtime_->spawn_blocking(
        [&] { return build_whole_file(path, recipient_key, filename, mime, id.device_id); });
  }());
  if (!built) return fail(ErrorKind::Internal, "blob plan join: {}", "the build did not run to its end");
  if (!*built) return fail(built->error());

  auto done = runtime_->block_on(
      mailbox::upload(env(), *call->api, call->auth, id.account_id, recipient, **built, 0, std::nullopt));
  if (!done) return fail(done.error().to_pn_error());
  return done->item_id;
}

}  // namespace pn::mailbox
