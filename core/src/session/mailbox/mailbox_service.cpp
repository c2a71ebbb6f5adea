/*
 * Turns the mailbox operations into blocking verbs and keeps interrupted uploads moving in the
 * background. A verb first passes `begin_call`, which needs `start()` to have run, then blocks its
 * thread on the runtime until the coroutine ends. A new upload is created on the server, claimed
 * and recorded in the journal, sent and finalized; the resume loop later takes up entries that no
 * live call has claimed. Both upload paths report through the same signals object, which feeds the
 * listener and the journal. What happens to an entry after a failure depends on whether `passing`
 * calls that failure temporary.
 */
#include "session/mailbox/mailbox_service.hpp"

#include <mutex>
#include <set>

#include "domain/crypto/mailbox.hpp"
#include "obs/log/log.hpp"
#include "session/mailbox/recipient_keys.hpp"

namespace pn::mailbox {

namespace asio = boost::asio;

namespace {

// How often the journal learns how far an upload got: at a multiple of 16
// blocks, and no sooner than 2 s after it last did (each time is a flushed
// write, which would otherwise stall the upload).
constexpr std::uint32_t kJournalEvery = 16;
constexpr std::int64_t kJournalGapMs = 2'000;
// The least time between two progress reports of one upload.
constexpr std::int64_t kProgressEveryMs = 200;

// Decides an entry's fate: a passing failure leaves the upload in the journal for a later look,
// any other removes it. The kind is tested first, so an error that did not come from the server
// counts as final.
bool passing(const MailboxError& e) { return e.kind == MailboxError::Kind::Server && passing_failure(e.server); }

// What a running upload tells: its listener (throttled progress, an outage
// dropped and restored) and the journal (the acknowledged blocks).
struct UploadSignals {
  std::shared_ptr<Clock> clock;
  std::shared_ptr<TransferEventListener> listener;
  // Not owned: it points at the service's own `journal_`, so the service has to outlive the
  // callbacks that `watch_of` makes.
  UploadJournal* journal = nullptr;
  std::string item_id;
  UploadTag tag;
  std::uint64_t start_offset = 0;
  std::uint64_t length = 0;
  std::uint32_t plain_block = 0;
  std::uint32_t block_count = 0;
  // The puts on their way report from their own tasks.
  std::mutex mutex;
  // A position in the whole file, `start_offset` included, not the count of bytes this upload has
  // sent.
  std::uint64_t done = 0;  // bytes of the file
  std::int64_t last_report = 0;
  // Empty until the first note, so the first multiple of 16 is written without waiting out the
  // gap.
  std::optional<std::int64_t> last_journal;
  bool dropped = false;  // an outage told and not yet its end

  // Turns a count of finished blocks into a file position. Block 0 holds no file data, so counts 0
  // and 1 both give `start_offset`. The last block may be short, hence the cap: with blocks of
  // 1000 bytes, a length of 2500 and a start of 0, 2 blocks give 1000 and 4 give 2500, not 3000.
  std::uint64_t offset_after(std::uint64_t blocks) const {
    const std::uint64_t data = blocks > 0 ? blocks - 1 : 0;
    return start_offset + std::min<std::uint64_t>(data * plain_block, length);
  }
};

// The callbacks share ownership of the signals, so the state lasts as long as a copy of the watch
// does. Each callback decides under the mutex and calls the listener or the journal after letting
// go, so a slow write or a listener that calls back does not hold up the other puts.
TransferWatch watch_of(const std::shared_ptr<UploadSignals>& s) {
  TransferWatch w;
  w.progress = [s](std::uint64_t blocks) {
    std::optional<TransferProgress> report;
    bool journal = false;
    {
      std::lock_guard lock(s->mutex);
      s->done = s->offset_after(blocks);
      const std::int64_t now = s->clock->monotonic_ms();
      // The last block skips the throttle; otherwise an upload whose final blocks land within 200
      // ms would end with the listener short of the full size.
      if (s->listener && (blocks == s->block_count || now - s->last_report >= kProgressEveryMs)) {
        s->last_report = now;
        report = TransferProgress{s->tag.transfer_id, s->tag.file_id, s->tag.file_size, s->done, 0, 0, blocks};
      }
      // Both conditions must hold at the same block. With 16 noted at 0 ms, 32 arriving at 1500 ms
      // is skipped and the next chance is 48. The journal may therefore lag behind the server,
      // which costs some repeated blocks on a resume.
      if (s->journal && blocks % kJournalEvery == 0 && (!s->last_journal || now - *s->last_journal >= kJournalGapMs)) {
        s->last_journal = now;
        journal = true;
      }
    }
    if (journal) s->journal->set_acked(s->item_id, static_cast<std::uint32_t>(blocks));
    if (report) s->listener->on_progress(std::move(*report));
  };
  // Several puts may find the same outage: the listener hears it once.
  w.waiting = [s](const ServerApiError&) {
    {
      std::lock_guard lock(s->mutex);
      if (s->dropped) return;
      s->dropped = true;
    }
    if (s->listener) s->listener->on_path_dropped(s->tag.transfer_id, s->tag.file_id);
  };
  w.resumed = [s] {
    std::uint64_t at = 0;
    {
      std::lock_guard lock(s->mutex);
      // An end without a told outage is dropped, so the listener gets its path events in pairs,
      // however many puts recover.
      if (!s->dropped) return;
      s->dropped = false;
      at = s->done;
    }
    if (s->listener) s->listener->on_path_restored(s->tag.transfer_id, s->tag.file_id, at);
  };
  return w;
}

std::shared_ptr<UploadSignals> signals_for(std::shared_ptr<Clock> clock, std::shared_ptr<TransferEventListener> l,
                                           UploadJournal* journal, std::string item_id, UploadTag tag,
                                           const MailboxEnvelope& envelope, std::uint32_t acked) {
  auto s = std::make_shared<UploadSignals>();
  s->clock = std::move(clock);
  s->listener = std::move(l);
  s->journal = journal;
  s->item_id = std::move(item_id);
  s->tag = std::move(tag);
  s->start_offset = envelope.start_offset;
  s->length = envelope.length;
  s->plain_block = envelope.plain_block;
  s->block_count = envelope.block_count;
  // Starts from the blocks already acknowledged, so an outage before the first new block still
  // reports the resumed position instead of the file's start.
  s->done = s->offset_after(acked);
  return s;
}

}  // namespace

// `storage` is passed on without a move because the journal and the fetch book both take it.
MailboxService::MailboxService(MailboxParts parts)
    : clock_(std::move(parts.clock)),
      runtime_(std::move(parts.runtime)),
      context_(std::move(parts.context)),
      keys_(std::move(parts.keys)),
      server_(std::move(parts.server)),
      roster_(std::move(parts.roster)),
      notices_(std::move(parts.notices)),
      retry_(parts.retry),
      resume_after_(parts.resume_after),
      resume_longest_(parts.resume_longest),
      journal_(parts.storage, std::move(parts.journal_dir)),
      fetch_book_(parts.storage, std::move(parts.parts_file)) {}

// The service must already be owned by a `shared_ptr`: without one `weak_from_this()` is empty and
// the loop ends at once. The flag goes up before the spawn because the loop quits when it finds it
// down.
void MailboxService::start() {
  running_.store(true);
  *resumer_.lock() = runtime_->spawn(resume_loop(weak_from_this()));
}

// Lowers the flag first, so new verbs are refused before the loop is aborted. A verb already past
// `begin_call` is not interrupted here. The handle is taken out under the lock and aborted after
// the lock is released.
void MailboxService::async_stop() {
  running_.store(false);
  auto resumer = std::move(*resumer_.lock());
  if (resumer) resumer->abort();
}

// The common gate of the verbs: service running, client available, identity present, in that
// order, and the first one missing is the error returned. The result holds its own client handle
// and credentials for the length of the call.
Result<MailboxService::Call> MailboxService::begin_call() {
  if (!running_.load()) return fail(ErrorKind::Internal, std::string(kNotRunning));
  auto api = server_->client();
  if (!api) return fail(api.error());
  auto id = context_->identity();
  if (!id) return fail(PnError::no_account());
  // The credentials are copied out before the next line moves the identity away; swapping the two
  // would sign with emptied fields.
  ServerAuth auth{id->account_id, id->device_id, id->device_seed};
  return Call{std::move(*api), std::move(*id), std::move(auth)};
}

Result<std::vector<server_api::MailboxItem>> MailboxService::list() {
  auto call = begin_call();
  if (!call) return fail(call.error());
  // The coroutine borrows the client and credentials by reference; they live in `call` on this
  // frame, which `block_on` keeps in place until the work is done.
  auto listed = runtime_->block_on(list_items(env(), *call->api, call->auth));
  if (!listed) return fail(listed.error().to_pn_error());
  return std::move(*listed);
}

Result<DownloadResult> MailboxService::download(const server_api::MailboxItem& item,
                                                const std::filesystem::path& part_path, Completion completion) {
  auto call = begin_call();
  if (!call) return fail(call.error());
  // Who may have written it: this account, or a friend under its pinned key.
  std::optional<crypto::PublicKey32> sender;
  // An item from this account is checked under its own public key, any other under the key pinned
  // for that friend. With neither there is nothing to check a proof against, so the item is
  // refused before a request is made.
  if (item.from_account == call->id.account_id) sender = call->id.account_pub;
  else sender = keys_->friend_account_key(item.from_account);
  if (!sender) {
    log::warn(kTarget, {{"item", item.item_id}, {"from_account", item.from_account}},
              "refused a mailbox item of an account that is neither this one nor a friend");
    return fail(ErrorKind::VerificationFailed,
                "mailbox item {} comes from account {}, which is neither this account nor a friend; refused, nothing "
                "saved",
                item.item_id, item.from_account);
  }
  // Both secrets are handed over because an item may be sealed to this device's key or to the
  // account's key.
  std::vector<crypto::SecretKey32> secrets{call->id.x25519_secret,
                                           crypto::mailbox::account_unwrap_secret(call->id.account_seed)};
  auto got = runtime_->block_on(
      download_item(env(), call->api, call->auth, item, std::move(secrets), *sender, part_path, completion));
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
  // Local parts go before the server is asked, for the whole list: if completing the second of
  // three items fails, the third stays on the server but its part is dropped too.
  for (const auto& id : item_ids) fetch_book_.drop_part(id);
  auto done = runtime_->block_on(decline_batch(env(), *call->api, call->auth, item_ids));
  if (!done) return fail(done.error().to_pn_error());
  return {};
}

// `envelope` is borrowed across every suspension, so the caller has to keep it alive until the
// coroutine ends; `upload` does so by blocking. If the item cannot be created, nothing has been
// journaled and there is nothing to undo.
asio::awaitable<MailboxResult<UploadResult>> MailboxService::run_upload(Call call, const MailboxEnvelope& envelope,
                                                                        UploadRequest request) {
  auto made = co_await create_item(env(), call.api, call.auth, request.to_account, request.to_device, envelope, 0,
                                   request.batch);
  if (!made) co_return std::unexpected(std::move(made.error()));
  const std::string item = made->item_id;
  // Callers may leave the transfer id empty; the item id then stands in, and it must be set before
  // the tag is copied into the journal entry and the signals.
  if (request.tag.transfer_id.empty()) request.tag.transfer_id = item;
  JournalEntry entry{item, request.to_account, request.to_device, made->expires_at, record_of(envelope), 0,
                     request.tag};
  // Claimed before it is added: the resume loop could otherwise load the new entry and send the
  // same blocks alongside this call.
  journal_.claim(item);
  if (auto j = journal_.add(entry, call.id.local_secret.span()); !j)
    log::warn(kTarget, {{"item", item}, {"error", j.error().display()}},
              "mailbox upload not journaled; cut short, it would stay unfinished on the server");
  auto signals =
      signals_for(clock_, request.listener, &journal_, item, request.tag, envelope, 0);
  MailboxResult<void> done = co_await send_blocks(env(), call.api, call.auth, item, envelope, 0, watch_of(signals));
  if (done) done = co_await finalize_item(env(), call.api, call.auth, item);
  journal_.release(item);
  if (done) {
    journal_.remove(item);
    co_return std::move(*made);
  }
  // A passing failure keeps the entry, and with the claim released the resume loop can carry on
  // from the noted blocks. After any other failure a retry is pointless, so the entry goes.
  if (!passing(done.error())) journal_.remove(item);
  co_return std::unexpected(std::move(done.error()));
}

Result<UploadResult> MailboxService::upload(const MailboxEnvelope& envelope, UploadRequest request) {
  auto call = begin_call();
  if (!call) return fail(call.error());
  auto done = runtime_->block_on(run_upload(std::move(*call), envelope, std::move(request)));
  if (!done) {
    PnError e = done.error().to_pn_error();
    // Kept in the journal: it goes on by itself, and a second send by hand
    // would leave the file twice.
    if (passing(done.error()))
      return fail(e.kind(),
                  "mailbox upload paused (it goes on by itself once the account server answers again, and the "
                  "transfer history tells when it has arrived): {}",
                  e.message());
    return fail(std::move(e));
  }
  return std::move(*done);
}

// Seals a file to one of the account's own devices and uploads it. The recipient's key has to pass
// two tests before the file is read: the device is in the verified roster and not revoked, and the
// account vouches for the published key.
Result<std::string> MailboxService::send_to_own_device(const std::string& recipient_ref,
                                                       const std::filesystem::path& path,
                                                       const std::string& filename, const std::string& mime,
                                                       std::shared_ptr<TransferEventListener> listener,
                                                       std::string transfer_id, std::string file_id) {
  auto call = begin_call();
  if (!call) return fail(call.error());
  if (auto c = roster_->check_client(); !c) return fail(c.error());
  const std::string recipient = context_->resolve_device_ref(recipient_ref);
  const auto& id = call->id;
  const std::int64_t now = clock_->unix_now_ms() / 1000;

  auto roster = runtime_->block_on(
      roster_->fetch_verified_roster(DeviceCredentials{id.device_id, id.device_seed}, id.account_pub));
  if (!roster) return fail(to_pn_error(std::move(roster.error())));
  // The roster may still list a device that has been revoked, so revocations are subtracted:
  // devices A and B with B revoked leave A as the one usable recipient.
  std::set<std::string> revoked;
  for (const auto& r : roster->revocations) revoked.insert(r.device_id);
  std::set<std::string> usable;
  for (const auto& d : roster->devices)
    if (!revoked.contains(d.device_id)) usable.insert(d.device_id);

  auto fields = runtime_->block_on(roster_->field_sync_pass(id.device_id, id.account_id, id.account_seed, {}, now));
  if (!fields) return fail(to_pn_error(std::move(fields.error())));
  const auto keys = published_recipient_keys(*fields, usable, id.account_pub);
  // Tested before the plain lookup, so a key that exists but lacks the account's word is reported
  // as a failed verification rather than as a missing key.
  if (keys.unvouched.contains(recipient)) {
    log::warn(kTarget, {{"device", recipient}},
              "refusing to seal a mailbox item: the published key of the recipient is not vouched for by this "
              "account");
    return fail(ErrorKind::VerificationFailed,
                "the mailbox key published for device {} is not vouched for by this account (the server could have "
                "chosen it); nothing was sealed",
                recipient);
  }
  const auto key = keys.vouched.find(recipient);
  if (key == keys.vouched.end()) return fail(MailboxError::no_recipient_key(recipient).to_pn_error());

  const crypto::PublicKey32 recipient_key = key->second;
  // The build runs on the blocking pool to keep file reading off the async threads. The lambdas
  // capture this frame by reference, which holds because `block_on` returns before the statement
  // ends.
  auto built = runtime_->block_on([&]() -> asio::awaitable<std::optional<Result<MailboxEnvelope>>> {
    co_return co_await runtime_->spawn_blocking(
        [&] { return build_whole_file(path, recipient_key, filename, mime, id.device_id, id.account_seed); });
  }());
  // Two layers of failure: an empty optional means the job did not finish, while an error inside
  // it is the build's own.
  if (!built) return fail(ErrorKind::Internal, "blob plan join: {}", "the build did not run to its end");
  if (!*built) return fail(built->error());

  UploadRequest request;
  request.to_account = id.account_id;
  request.to_device = recipient;
  request.tag.transfer_id = std::move(transfer_id);
  request.tag.file_id = std::move(file_id);
  request.tag.file_name = filename;
  // Taken from the built envelope, so the size shown matches the bytes that were sealed even if
  // the file changes afterwards.
  request.tag.file_size = (*built)->length;
  request.tag.peer_account = id.account_id;
  request.tag.peer_device = recipient;
  request.tag.started_at = now;
  request.listener = std::move(listener);
  auto done = upload(**built, std::move(request));
  if (!done) return fail(done.error());
  return done->item_id;
}

// One pass over the journal, entry by entry. True asks the loop to come back soon; false lets it
// fall back to its idle pace.
asio::awaitable<bool> MailboxService::resume_pending() {
  auto id = context_->identity();
  if (!id) co_return false;
  auto entries = journal_.load(id->local_secret.span());
  if (entries.empty()) co_return false;
  auto api = server_->client();
  // Entries exist but no client could be had, so they count as left over.
  if (!api) co_return true;
  const ServerAuth auth{id->account_id, id->device_id, id->device_seed};
  bool left = false;
  for (auto& e : entries) {
    if (!running_.load()) co_return false;
    // An entry held by a live call does not count as left: that call either finishes it or
    // releases it for a later pass.
    if (!journal_.claim(e.item_id)) continue;  // a live call has it
    log::info(kTarget, {{"item", e.item_id}, {"acked", std::to_string(e.acked)}},
              "mailbox upload taken up again from the journal");
    // `e` is borrowed by the pool job; it stays valid because `entries` lives in this coroutine's
    // frame, which waits here for the result.
    auto restored = co_await runtime_->spawn_blocking([&e] { return restore_envelope(e.envelope); });
    MailboxResult<void> done;
    std::optional<MailboxEnvelope> envelope;
    // A restore that fails fills `done` like a failed send, so the code below settles both in one
    // place.
    if (!restored) done = std::unexpected(MailboxError::of_envelope(PnError::internal("restore did not finish")));
    else if (!*restored) done = std::unexpected(MailboxError::of_envelope(std::move(restored->error())));
    else envelope = std::move(**restored);
    std::shared_ptr<TransferEventListener> listener = notices_ ? notices_->listener() : nullptr;
    if (envelope) {
      auto signals = signals_for(clock_, listener, &journal_, e.item_id, e.tag, *envelope, e.acked);
      // Sending starts at the noted count, which may be behind: with 32 noted and 40 blocks
      // already delivered, blocks 32 to 39 are put again.
      done = co_await send_blocks(env(), *api, auth, e.item_id, *envelope, e.acked, watch_of(signals));
      if (done) done = co_await finalize_item(env(), *api, auth, e.item_id);
    }
    journal_.release(e.item_id);
    // Nothing is told to the history here, since the upload has no outcome yet; the entry stays
    // for the next pass.
    if (!done && passing(done.error())) {
      left = true;
      continue;
    }
    // From here the outcome is final, arrived or given up, so the entry goes before anyone is told
    // and a later pass cannot report it again.
    journal_.remove(e.item_id);
    Status outcome{};
    if (!done) outcome = fail(done.error().to_pn_error());
    if (done) {
      log::info(kTarget, {{"item", e.item_id}}, "mailbox upload taken up again has arrived");
    } else {
      log::warn(kTarget, {{"item", e.item_id}, {"error", outcome.error().display()}},
                "mailbox upload taken up again gave up; its unfinished item stays on the server until it expires");
    }
    if (listener) {
      if (done) listener->on_file_completed(e.tag.transfer_id, e.tag.file_id);
      else listener->on_session_failed(e.tag.transfer_id, outcome.error());
    }
    if (notices_) notices_->finished(e.tag, e.item_id, outcome);
  }
  co_return left;
}

// Holds the service weakly so that a sleeping loop does not keep it alive. The clock and the two
// waits are copied out first, because the sleep happens without a strong reference.
asio::awaitable<void> MailboxService::resume_loop(std::weak_ptr<MailboxService> weak) {
  std::shared_ptr<Clock> clock;
  std::chrono::milliseconds wait{0}, longest{0};
  {
    auto self = weak.lock();
    if (!self) co_return;
    clock = self->clock_;
    wait = self->resume_after_;
    longest = self->resume_longest_;
  }
  constexpr std::chrono::milliseconds kFirstRetry{5'000};
  constexpr std::chrono::milliseconds kIdleLook{60'000};
  auto retry = kFirstRetry;
  for (;;) {
    co_await clock->sleep_for(wait);
    auto self = weak.lock();
    if (!self || !self->running_.load()) co_return;
    // The strong reference covers the whole pass, which uses the service's members throughout, and
    // is dropped before the next sleep.
    const bool left = co_await self->resume_pending();
    self.reset();
    // Left over: again soon, then less often; nothing left: a look now and
    // then for what a live call handed over.
    if (left) {
      // With the default settings the first look comes after 2 s, then while uploads are left the
      // waits run 5, 10, 20, 40, 80, 160 and 300 s, and stay at 300.
      wait = retry;
      retry = std::min(retry * 2, longest);
    } else {
      // With the defaults this is 60 s, the smaller of 300 and 60. Resetting `retry` makes the
      // next outage start again from 5 s.
      wait = std::min(longest, kIdleLook);
      retry = kFirstRetry;
    }
  }
}

}  // namespace pn::mailbox
