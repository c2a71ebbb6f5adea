/*
 * Sends a sealed envelope through the account server's mailbox as numbered blocks and brings one
 * back into a part file, signing every request at the moment it goes out. An upload runs
 * create_item, send_blocks and finalize_item in that order; a download opens block 0, proves the
 * sender, then fetches, opens and writes data blocks side by side and completes the item last. The
 * requests of both go through ride, which repeats passing failures; list_items and fetch_block ask
 * once. Spawned tasks refer to objects in their caller's frame, so they are joined before it ends.
 */
#include "session/mailbox/mailbox_ops.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <condition_variable>
#include <deque>
#include <mutex>

#include <fmt/format.h>

#include "domain/crypto/encoding.hpp"
#include "domain/crypto/server_contract.hpp"
#include "obs/log/log.hpp"
#include "platform/posix/unique_fd.hpp"
#include "transfer/block_ingest.hpp"
#include "transfer/resume_state.hpp"

namespace pn::mailbox {

namespace asio = boost::asio;
using nlohmann::json;
using server_api::ServerResult;

namespace {

// Builds the path that goes into a signature: item "abc" with tail "finalize" gives kMailboxPath
// followed by /abc/finalize.
std::string item_path(std::string_view item_id, std::string_view tail) {
  return fmt::format("{}/{}/{}", kMailboxPath, item_id, tail);
}

std::unexpected<MailboxError> server_failure(ServerApiError e) {
  return std::unexpected(MailboxError::of_server(std::move(e)));
}
// Carries the failures that arise on this side, not only those of the envelope: part file errors
// and pool tasks that did not finish come this way too.
std::unexpected<MailboxError> envelope_failure(PnError e) {
  return std::unexpected(MailboxError::of_envelope(std::move(e)));
}

}  // namespace

// Signs a JSON body for a POST. The order is fixed: device_id and ts go in before the digest so
// that the signature covers them, and sig goes in after it, since it cannot cover itself. members
// is the function's own copy, and a device_id, ts or sig already in it is overwritten.
json sign_body(const ServerAuth& auth, std::string_view path, std::int64_t ts, json members) {
  members["device_id"] = auth.device_id;
  members["ts"] = ts;
  const std::string digest = crypto::contract_digest_hex(nlohmann::ordered_json(members));
  const std::string message = server_contract::request_signing_message(auth.account_id, digest, "POST", path, ts);
  members["sig"] = server_contract::sign_base64(crypto::as_bytes(message), auth.seed.span());
  return members;
}

// Signs a block request, whose signature travels in headers because the body is raw bytes. Item,
// block, method and path are all in the message, so a signature for block 3 does not fit block 4,
// nor a GET's a POST. ts has to be the value that goes into the same request's SignedHeaders.
// body_digest is given for a put and left out for a fetch.
std::string sign_block_request(const ServerAuth& auth, std::string_view item_id, std::int64_t block,
                               std::string_view method, std::int64_t ts, std::optional<std::string> body_digest) {
  nlohmann::ordered_json m{{"account_id", auth.account_id},
                           {"block", block},
                           {"item_id", item_id},
                           {"method", method},
                           {"path", fmt::format("{}/{}/blocks/{}", kMailboxPath, item_id, block)},
                           {"ts", ts},
                           {"v", 1}};
  if (body_digest) m["body_sha256"] = *body_digest;
  std::string message;
  server_contract::canonical_json(m, message);
  return server_contract::sign_base64(crypto::as_bytes(message), auth.seed.span());
}

// Tells failures worth repeating from lasting ones. A 503 or a 429 passes, and so does one of the
// four codes below whatever its HTTP status; a 404 with some other code does not. Kinds not named
// here count as lasting, so a new kind is not repeated until it is added.
bool passing_failure(const ServerApiError& err) {
  using K = ServerApiError::Kind;
  switch (err.kind) {
    case K::Transport:
    case K::RateLimited: return true;
    case K::Server: {
      const auto s = err.http_status;
      return s == 408 || s == 429 || (s >= 500 && s <= 599) || err.server_code == "mailbox_unavailable" ||
             err.server_code == "capacity_limited" || err.server_code == "internal_error" ||
             err.server_code == "write_failed";
    }
    default: return false;
  }
}

namespace {

// Blocks on their way at once: the server works on one while the next
// travels, and a download opens and writes some while others arrive.
// Uploads keep fewer puts, since the server reads their bodies
// interleaved, and build the blocks after them on several cores at once,
// at most kUploadBytes of blocks built or on their way.
constexpr std::size_t kPutWindow = 2;
constexpr std::uint64_t kUploadBytes = 8 * 1024 * 1024;
constexpr std::uint64_t kDownloadBytes = 8 * 1024 * 1024;

// Works on a copy, so ride can add the error of the moment to the same fields again and again
// without piling them up.
log::Fields with_error(log::Fields fields, const ServerApiError& err) {
  fields.emplace_back("error", err.display());
  return fields;
}

// Runs `attempt` until it succeeds, fails for good, or one outage has
// lasted the budget: the last answer then. The watch hears when an outage
// starts and when it ends.
template <class T, class Attempt>
asio::awaitable<ServerResult<T>> ride(OpsEnv env, TransferWatch watch, log::Fields what, Attempt attempt) {
  // Start of the outage on the monotonic clock, so that a change of wall time neither stretches
  // nor cuts the budget. It belongs to this one call: requests riding side by side each measure
  // their own outage.
  std::optional<std::int64_t> since;
  auto pause = env.retry.first_pause;
  for (;;) {
    ServerResult<T> r = co_await attempt();
    if (r || !passing_failure(r.error())) {
      // A lasting error ends an outage just as a success does. Where no outage had begun, the
      // watch hears nothing.
      if (since) {
        log::info(kTarget, what, "mailbox: the account server answers again; going on");
        if (watch.resumed) watch.resumed();
      }
      co_return r;
    }
    const std::int64_t now = env.clock->monotonic_ms();
    if (!since) {
      since = now;
      log::info(kTarget, with_error(what, r.error()), "mailbox: no answer from the account server; waiting for it");
      if (watch.waiting) watch.waiting(r.error());
    } else if (now - *since >= env.retry.outage_budget.count()) {
      log::warn(kTarget, with_error(what, r.error()), "mailbox: the account server has not answered for {} s; giving up",
                (now - *since) / 1000);
      co_return r;
    }
    // retry_after_secs can lengthen the wait but not take it below the current pause or above
    // longest_pause. With a pause of 2 s and a longest pause of 30 s, 10 gives 10 s, 1 gives 2 s
    // and 120 gives 30 s. std::clamp needs its bounds in order, so first_pause must not exceed
    // longest_pause.
    auto wait = pause;
    if (r.error().retry_after_secs)
      wait = std::clamp<std::chrono::milliseconds>(std::chrono::seconds(*r.error().retry_after_secs), pause,
                                                   env.retry.longest_pause);
    co_await env.clock->sleep_for(wait);
    // A first pause of 1 s grows to 2, 4, 8 s and so on up to the cap. The budget is tested only
    // after a failed attempt, so a ride can outlast it by one wait and one attempt.
    pause = std::min(pause * 2, env.retry.longest_pause);
  }
}

// A wire block as it goes up: its bytes and their digest, both made on the
// blocking pool.
struct BuiltBlock {
  std::string bytes;
  // Hex, the form in which put_block signs it as body_sha256.
  std::string digest;
};

// `envelope` outlives the task: its caller joins it.
asio::awaitable<MailboxResult<BuiltBlock>> build_block(OpsEnv env, const MailboxEnvelope& envelope, std::uint32_t k) {
  // Data blocks are read and sealed on the blocking pool.
  auto built = co_await env.runtime->spawn_blocking([&envelope, k]() -> Result<BuiltBlock> {
    auto block = envelope_put_block(envelope, k);
    if (!block) return fail(block.error());
    std::string digest = encoding::to_hex(block->digest);
    return BuiltBlock{std::move(block->bytes), std::move(digest)};
  });
  // Two layers of failure: the outer one means the pool task never delivered a result, the inner
  // one is the build's own error.
  if (!built) co_return envelope_failure(PnError::internal("mailbox block build did not finish"));
  if (!*built) co_return envelope_failure(std::move(built->error()));
  co_return std::move(**built);
}

// One block's put, its outages waited out; a repeat builds the block again
// from the source rather than keep a second copy. `envelope` outlives the
// task: its caller joins it.
asio::awaitable<MailboxResult<void>> put_block(OpsEnv env, std::shared_ptr<MailboxApi> api, ServerAuth auth,
                                               std::string item, const MailboxEnvelope& envelope, std::uint32_t k,
                                               BuiltBlock block, TransferWatch watch) {
  // Only this copy of the watch gets the extra log line; the caller's own waiting is kept in outer
  // and still called.
  TransferWatch inner = watch;
  inner.waiting = [&, outer = watch.waiting](const ServerApiError& e) {
    log::debug(kTarget, {{"item", item}, {"acked", std::to_string(k)}, {"error", e.display()}},
               "mailbox upload interrupted — resuming from the acked prefix");
    if (outer) outer(e);
  };
  std::optional<std::string> ready(std::move(block.bytes));
  std::optional<MailboxError> rebuilt_failed;
  // The lambda is itself a coroutine and reaches its captures through the lambda object. ride
  // keeps that object in its frame until the last attempt is over, and the locals it refers to
  // stay in this frame, which is waiting for ride.
  auto put = co_await ride<void>(
      env, inner, {{"item", item}, {"block", std::to_string(k)}}, [&]() -> asio::awaitable<ServerResult<void>> {
        std::string body;
        if (ready) {
          body = std::move(*ready);
          // A moved-from string would leave the optional engaged, and a repeat would then send
          // whatever was left in it instead of building the block again.
          ready.reset();
        } else {
          auto again = co_await build_block(env, envelope, k);
          if (!again) {
            // ride can only carry a ServerApiError, so the real error is set aside and returned
            // after it. BadRequest is a kind passing_failure turns down, which ends the ride at
            // once.
            rebuilt_failed = std::move(again.error());
            co_return std::unexpected(ServerApiError::of(ServerApiError::Kind::BadRequest, "block not rebuilt"));
          }
          body = std::move(again->bytes);
        }
        // Time and signature are made anew for each attempt, so a put repeated after a long outage
        // carries the present time. The digest stays that of the first build, so a rebuilt block
        // has to come out with the same bytes.
        const std::int64_t ts = env.now_s();
        server_api::SignedHeaders headers{auth.device_id, sign_block_request(auth, item, k, "POST", ts, block.digest),
                                          ts};
        co_return co_await api->mailbox_put_block(item, k, std::move(body), std::move(headers));
      });
  if (rebuilt_failed) co_return std::unexpected(std::move(*rebuilt_failed));
  if (!put) co_return server_failure(std::move(put.error()));
  co_return MailboxResult<void>{};
}

bool already_finalized(const ServerApiError& e) {
  return e.kind == ServerApiError::Kind::Server && e.server_code == "already_finalized";
}

}  // namespace

// Announces the envelope's sizes and hash and returns the id under which its blocks go up.
// batch_ref and batch_total are sent together or not at all. The empty watch means that an outage
// at this step is logged but not reported to the caller.
asio::awaitable<MailboxResult<UploadResult>> create_item(const OpsEnv& env, std::shared_ptr<MailboxApi> api,
                                                         const ServerAuth& auth, std::string to_account,
                                                         std::string to_device, const MailboxEnvelope& envelope,
                                                         std::int64_t ttl_seconds, std::optional<UploadBatch> batch) {
  json members{{"to_account", std::move(to_account)},      {"to_device", std::move(to_device)},
               {"size_bytes", envelope.wire_size},         {"block_size", envelope.block_size},
               {"block_count", envelope.block_count},      {"file_hash", envelope.envelope_hash},
               {"ttl_seconds", ttl_seconds}};
  if (batch) {
    members["batch_ref"] = batch->batch_ref;
    members["batch_total"] = batch->batch_total;
  }
  auto made = co_await ride<server_api::MailboxCreateResp>(
      env, {}, {{"step", "create"}}, [&]() -> asio::awaitable<ServerResult<server_api::MailboxCreateResp>> {
        // sign_body gets a copy of members, so each repeat starts from the same unsigned fields
        // with a new time.
        return api->mailbox_create(sign_body(auth, kMailboxPath, env.now_s(), members));
      });
  if (!made) co_return server_failure(std::move(made.error()));
  co_return UploadResult{made->item_id, made->expires_at};
}

// Blocks below first are neither built nor sent, which lets a caller go on after those already
// acknowledged. With first at or past block_count there is nothing to do and the call succeeds.
asio::awaitable<MailboxResult<void>> send_blocks(const OpsEnv& env, std::shared_ptr<MailboxApi> api,
                                                 const ServerAuth& auth, const std::string& item_id,
                                                 const MailboxEnvelope& envelope, std::uint32_t first,
                                                 const TransferWatch& watch) {
  // Blocks built ahead on the blocking pool, several at once, and up to
  // kPutWindow puts on their way, each a task of its own; both are joined in
  // order, so the puts joined are the acknowledged prefix. Every task is
  // joined before this returns: each refers to the envelope.
  std::deque<JoinHandle<MailboxResult<BuiltBlock>>> building;
  std::deque<JoinHandle<MailboxResult<void>>> on_the_way;
  // Blocks held in memory, built or on their way, between 3 and 12. Blocks of 1 MiB give 8 and
  // blocks of 256 KiB would give 32, cut to 12. Blocks of 4 MiB give 2, raised to 3, so with large
  // blocks the lower bound outweighs kUploadBytes.
  const std::size_t held = std::clamp<std::size_t>(kUploadBytes / std::max<std::uint32_t>(envelope.block_size, 1),
                                                   kPutWindow + 1, 4 * kPutWindow + 4);
  std::uint32_t next_build = first;
  auto top_up = [&] {
    while (building.size() + on_the_way.size() < held && next_build < envelope.block_count)
      building.push_back(env.runtime->spawn(build_block(env, envelope, next_build++)));
  };
  std::uint32_t acked = first;
  std::optional<MailboxError> failed;
  // Settles the oldest put. Once something has failed it still joins but records nothing, so the
  // first error found is the one returned and progress does not count past a gap. acked starts at
  // first: with first at 5, the first report is 6.
  auto join_oldest = [&]() -> asio::awaitable<void> {
    auto done = co_await on_the_way.front().join();
    on_the_way.pop_front();
    if (failed) co_return;
    if (!done) failed = MailboxError::of_envelope(PnError::internal("mailbox block put did not finish"));
    else if (!*done) failed = std::move(done->error());
    else if (watch.progress) watch.progress(++acked);
  };
  top_up();
  for (std::uint32_t k = first; k < envelope.block_count && !failed; ++k) {
    // The front of building is block k, as both count up by one from first. It is not empty here:
    // held is at least kPutWindow + 1, so top_up has room for a build even when all put slots are
    // taken.
    auto built = co_await building.front().join();
    building.pop_front();
    if (!built) {
      failed = MailboxError::of_envelope(PnError::internal("mailbox block build did not finish"));
      break;
    }
    if (!*built) {
      failed = std::move(built->error());
      break;
    }
    // With blocks 3 and 4 on their way and 5 built, this waits for 3. The join may set failed, so
    // that is tested again before another block is sent.
    if (on_the_way.size() == kPutWindow) co_await join_oldest();
    if (failed) break;
    on_the_way.push_back(
        env.runtime->spawn(put_block(env, api, auth, item_id, envelope, k, std::move(**built), watch)));
    top_up();
  }
  // After a failure some builds may still be running. Their results are dropped, but they read the
  // envelope and have to end first. The puts are waited for as well, which can take as long as
  // their rides do.
  while (!building.empty()) {
    co_await building.front().join();
    building.pop_front();
  }
  while (!on_the_way.empty()) co_await join_oldest();
  if (failed) co_return std::unexpected(std::move(*failed));
  co_return MailboxResult<void>{};
}

// already_finalized passes as success at whichever attempt it comes, the first included;
// complete_item is stricter and accepts ItemNotFound only from a repeat.
asio::awaitable<MailboxResult<void>> finalize_item(const OpsEnv& env, std::shared_ptr<MailboxApi> api,
                                                   const ServerAuth& auth, const std::string& item_id) {
  const std::string path = item_path(item_id, "finalize");
  auto done = co_await ride<void>(env, {}, {{"item", item_id}, {"step", "finalize"}},
                                  [&]() -> asio::awaitable<ServerResult<void>> {
                                    return api->mailbox_finalize(item_id, sign_body(auth, path, env.now_s(),
                                                                                    json::object()));
                                  });
  // A finalize whose answer was lost took effect: the repeat finds it done.
  if (!done && !already_finalized(done.error())) co_return server_failure(std::move(done.error()));
  co_return MailboxResult<void>{};
}

// The order follows from the data: the item id comes from create_item, and finalize_item runs only
// after every block's put succeeded. The first error ends the upload, and the steps already done
// are not undone.
asio::awaitable<MailboxResult<UploadResult>> upload(const OpsEnv& env, std::shared_ptr<MailboxApi> api,
                                                    const ServerAuth& auth, std::string to_account,
                                                    std::string to_device, const MailboxEnvelope& envelope,
                                                    std::int64_t ttl_seconds, std::optional<UploadBatch> batch,
                                                    const TransferWatch& watch) {
  auto made = co_await create_item(env, api, auth, std::move(to_account), std::move(to_device), envelope, ttl_seconds,
                                   std::move(batch));
  if (!made) co_return std::unexpected(std::move(made.error()));
  if (auto sent = co_await send_blocks(env, api, auth, made->item_id, envelope, 0, watch); !sent)
    co_return std::unexpected(std::move(sent.error()));
  if (auto done = co_await finalize_item(env, api, auth, made->item_id); !done)
    co_return std::unexpected(std::move(done.error()));
  co_return std::move(*made);
}

// Asks once and hands a failure straight back, without waiting out an outage. api comes by
// reference, so the caller keeps it alive until the answer is in.
asio::awaitable<MailboxResult<std::vector<server_api::MailboxItem>>> list_items(const OpsEnv& env, MailboxApi& api,
                                                                                const ServerAuth& auth) {
  const std::int64_t ts = env.now_s();
  const std::string message =
      server_contract::request_signing_message(auth.account_id, "", "GET", kMailboxPath, ts);
  server_api::SignedHeaders headers{auth.device_id, server_contract::sign_base64(crypto::as_bytes(message),
                                                                                 auth.seed.span()),
                                    ts};
  auto listed = co_await api.mailbox_list(std::move(headers));
  if (!listed) co_return server_failure(std::move(listed.error()));
  co_return std::move(*listed);
}

// One attempt at one block; fetch_block_riding is the form that waits. index counts wire blocks,
// so 0 is the block with the sealed metadata and file data starts at 1.
asio::awaitable<MailboxResult<std::string>> fetch_block(const OpsEnv& env, MailboxApi& api, const ServerAuth& auth,
                                                        const std::string& item_id, std::int64_t index) {
  const std::int64_t ts = env.now_s();
  server_api::SignedHeaders headers{auth.device_id, sign_block_request(auth, item_id, index, "GET", ts, std::nullopt),
                                    ts};
  auto got = co_await api.mailbox_get_block(item_id, index, std::move(headers));
  if (!got) co_return server_failure(std::move(got.error()));
  co_return std::move(*got);
}

asio::awaitable<MailboxResult<void>> complete_item(const OpsEnv& env, MailboxApi& api, const ServerAuth& auth,
                                                   const std::string& item_id, std::int64_t block_count) {
  const std::string path = item_path(item_id, "complete");
  // Tells a repeat from a first try. If attempt 1 ends without an answer and attempt 2 gets
  // ItemNotFound, the completion counts as done; ItemNotFound at attempt 1 is returned as an
  // error.
  int attempts = 0;
  auto done = co_await ride<void>(env, {}, {{"item", item_id}, {"step", "complete"}},
                                  [&]() -> asio::awaitable<ServerResult<void>> {
                                    ++attempts;
                                    return api.mailbox_complete(
                                        item_id, sign_body(auth, path, env.now_s(), json::object()), block_count);
                                  });
  // A repeat that finds the item gone: the completion whose answer was lost took it.
  if (!done && !(attempts > 1 && done.error().kind == ServerApiError::Kind::ItemNotFound))
    co_return server_failure(std::move(done.error()));
  co_return MailboxResult<void>{};
}

// Declining is completing with a block count of 0, with nothing fetched. The items go one after
// another and the first failure stops the rest: if the third of five fails, two are completed and
// the last two are not tried. An empty list succeeds.
asio::awaitable<MailboxResult<void>> decline_batch(const OpsEnv& env, MailboxApi& api, const ServerAuth& auth,
                                                   const std::vector<std::string>& item_ids) {
  for (const auto& id : item_ids) {
    auto done = co_await complete_item(env, api, auth, id, 0);
    if (!done) co_return std::unexpected(std::move(done.error()));
  }
  co_return MailboxResult<void>{};
}

// Takes its arguments by value, so the ride through an outage depends on nothing of the caller's
// but what the watch's own callbacks refer to.
asio::awaitable<MailboxResult<std::string>> fetch_block_riding(OpsEnv env, std::shared_ptr<MailboxApi> api,
                                                               ServerAuth auth, std::string item_id,
                                                               std::int64_t index, TransferWatch watch) {
  auto got = co_await ride<std::string>(env, watch, {{"item", item_id}, {"block", std::to_string(index)}},
                                        [&]() -> asio::awaitable<ServerResult<std::string>> {
                                          const std::int64_t ts = env.now_s();
                                          server_api::SignedHeaders headers{
                                              auth.device_id,
                                              sign_block_request(auth, item_id, index, "GET", ts, std::nullopt), ts};
                                          return api->mailbox_get_block(item_id, index, std::move(headers));
                                        });
  if (!got) co_return server_failure(std::move(got.error()));
  co_return std::move(*got);
}

// Brings one listed item into part_path, going on from what is already there. env, api, auth, item
// and watch are read by the spawned tasks too, so what the caller passes by reference has to last
// until the call ends.
asio::awaitable<MailboxResult<DownloadResult>> download_item(const OpsEnv& env, std::shared_ptr<MailboxApi> api,
                                                             const ServerAuth& auth,
                                                             const server_api::MailboxItem& item,
                                                             std::vector<crypto::SecretKey32> secrets,
                                                             const crypto::PublicKey32& sender_key,
                                                             std::filesystem::path part_path, Completion completion,
                                                             const TransferWatch& watch) {
  // Judged from the listing alone, before any request is made for the item.
  if (item.block_count > kClientBlockCap)
    co_return std::unexpected(MailboxError::too_many_blocks(item.block_count));
  auto block0 = co_await fetch_block_riding(env, api, auth, item.item_id, 0, watch);
  if (!block0) co_return std::unexpected(std::move(block0.error()));
  auto opened = open_block0(crypto::as_bytes(*block0), secrets);
  // The swap gives the wire bytes back now; clear() would normally keep the buffer for the whole
  // download.
  std::string().swap(*block0);
  // This call's own copies of the keys, wiped whether or not block 0 opened, as nothing further
  // down needs them.
  for (auto& s : secrets) crypto::secure_zero(s.data(), s.size());
  if (!opened) co_return std::unexpected(std::move(opened.error()));
  // Nothing of an item its sender cannot prove reaches the disk.
  if (auto proven = verify_sender(*opened, sender_key); !proven) {
    log::warn(kTarget, {{"item", item.item_id}, {"from_account", item.from_account}},
              "refused a mailbox item its sender cannot prove: {}", proven.error().message());
    co_return envelope_failure(PnError::verification_failed(
        fmt::format("{} (item {}); refused, nothing saved", proven.error().message(), item.item_id)));
  }

  // Block 0 holds metadata, so a block_count of 5 means 4 data blocks. The max keeps a count of 0
  // or less from wrapping to a huge unsigned number: it gives 0, which the comparison below then
  // refuses.
  const std::uint64_t data_blocks = static_cast<std::uint64_t>(std::max<std::int64_t>(item.block_count, 1) - 1);
  if (opened->block_hashes.empty())
    co_return envelope_failure(PnError::invalid_argument("block_hashes must be non-empty"));
  // A listing that disagrees with the sealed metadata is refused before a
  // part file exists.
  if (data_blocks != opened->block_hashes.size())
    co_return envelope_failure(PnError::protocol(fmt::format(
        "mailbox item block_count {} does not match its {} data blocks", item.block_count,
        opened->block_hashes.size())));
  std::uint64_t present = 0;
  // Without a file there present stays 0 and the download starts at the first block. The size is
  // rounded up because the last block may be short: 2500 bytes at 1000 a block count as 3. Blocks
  // are written out of turn, so the size may also cover a gap, which is why it is only a first
  // figure and the prefix is re-hashed below.
  if (struct stat st{}; ::stat(part_path.c_str(), &st) == 0) {
    const std::uint64_t pb = std::max<std::uint32_t>(opened->pb, 1);
    present = std::min<std::uint64_t>(data_blocks, (static_cast<std::uint64_t>(st.st_size) + pb - 1) / pb);
  }

  transfer::block_resume::ResumeSetup setup;
  setup.block_hashes = opened->block_hashes;
  setup.partial_path = part_path;
  std::copy_n(opened->session_id.data(), 16, setup.session_context.begin());
  std::copy_n(opened->file_id.data(), 16, setup.file_id.begin());
  setup.transfer_key = opened->envelope_key;
  setup.expected_sha256 = opened->full_sha;
  setup.already_committed = present;
  setup.block_size = opened->pb;
  // The part file and its re-hash are file work: the blocking pool's.
  auto state = co_await env.runtime->spawn_blocking(
      [&setup]() -> Result<transfer::block_resume::ResumeState> {
        // setup is moved from inside the task, so nothing after it may read setup again. Capturing
        // it by reference works because this frame waits for the task.
        auto s = transfer::block_resume::ResumeState::create(std::move(setup));
        if (!s) return fail(s.error());
        // The blocks on disk are checked first and the running hash is rebuilt afterwards, so that
        // it starts from what the check left committed. With nothing committed there is no prefix
        // to check.
        if (s->committed() > 0) {
          auto dropped = s->rehash_prefix();
          if (!dropped) {
            if (dropped.error().kind() == ErrorKind::VerificationFailed)
              return fail(ErrorKind::VerificationFailed, "prefix re-hash failed at block 0 (partial file corrupt)");
            return fail(dropped.error());
          }
        }
        // Hashed as it is written and flushed once at the end: a resume
        // re-hashes what a crash left, so no block needs its own flush.
        if (auto h = s->rebuild_running_hash(); !h) return fail(h.error());
        return s;
      });
  if (!state) co_return envelope_failure(PnError::internal("mailbox part file setup did not finish"));
  if (!*state) co_return envelope_failure(std::move(state->error()));
  // Refers into state, which therefore has to stay in place until the last task and the finalize
  // are through. From here on committed(), not present, says where to start.
  auto& resume = state->value();

  // Several blocks at once, each a task that fetches it, then on the
  // blocking pool opens, checks and writes it, and takes it into the file's
  // running digest when its turn comes (the block before it taken): the
  // blocks go into the digest in order without a round through this loop.
  // Every task is joined before this returns: each refers to the opener,
  // the file and the turn below.
  transfer::inband_engine::BlockOpener opener(resume);
  // Through the page cache: a download fetches faster than a busy disk
  // takes direct writes one by one, and the finalize's flush writes it out.
  const platform::posix::UniqueFd to_file(::open(part_path.c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!to_file) co_return envelope_failure(PnError::io(fmt::format("open partial file for writing: {}", std::strerror(errno))));
  auto write_at = [fd = to_file.get()](std::uint64_t offset, std::span<const std::uint8_t> plain) -> Status {
    std::size_t done = 0;
    // pwrite may take fewer bytes than asked, so the loop goes on from where it stopped. Each call
    // names its own offset, which lets several tasks share the descriptor without disturbing one
    // another. A return of 0 counts as an error, since repeating it could loop for ever.
    while (done < plain.size()) {
      const ssize_t n = ::pwrite(fd, plain.data() + done, plain.size() - done, static_cast<off_t>(offset + done));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return fail(ErrorKind::Io, "write plaintext block: {}", std::strerror(errno));
      done += static_cast<std::size_t>(n);
    }
    // Its write-out starts now, beside the blocks still arriving, so the
    // finalize's flush has little left to wait for.
    (void)::sync_file_range(fd, static_cast<off_t>(offset), static_cast<off_t>(plain.size()), SYNC_FILE_RANGE_WRITE);
    return {};
  };
  const std::uint64_t pb = opened->pb;
  // Lets tasks write in any order but commit in file order. The mutex guards next and over; next
  // is the data block whose commit is due, counted from 0 without the metadata block.
  struct Turn {
    std::mutex m;
    std::condition_variable cv;
    std::uint64_t next = 0;
    bool over = false;  // a block failed: no later one is taken
  } turn;
  // Blocks taken over from the part file have had their turn. Starting lower would leave every
  // task waiting for a block nobody fetches.
  turn.next = resume.committed();
  // A task whose fetch failed returns without touching the turn, so the blocks after it would wait
  // for ever without this. over is set under the mutex so that a waiter between its test and its
  // sleep cannot miss the wake-up.
  auto end_turns = [&turn] {
    {
      std::lock_guard lock(turn.m);
      turn.over = true;
    }
    turn.cv.notify_all();
  };

  // Brings in data block i, which is wire block i + 1 and belongs at offset i * pb: data block 3
  // arrives as wire block 4 and is written at 3 * pb.
  auto land = [&](std::uint64_t i) -> asio::awaitable<MailboxResult<void>> {
    auto wire = co_await fetch_block_riding(env, api, auth, item.item_id, static_cast<std::int64_t>(i + 1), watch);
    if (!wire) co_return std::unexpected(std::move(wire.error()));
    auto taken = co_await env.runtime->spawn_blocking(
        [&opener, &write_at, &turn, &resume, i, pb, last = i + 1 == data_blocks, frame = std::move(*wire)]() mutable
        -> Status {
          // The frame is opened in place, so the buffer must be writable and the lambda that owns
          // it mutable. The plaintext lies after the first 4 bytes and before the tag.
          const std::span<std::uint8_t> bytes(reinterpret_cast<std::uint8_t*>(frame.data()), frame.size());
          const Status checked = opener.open(i, bytes, last);
          Status written{};
          // Nothing is written unless the block opened. The length is tested before the
          // subtraction, which would wrap for a shorter frame.
          if (checked && bytes.size() >= 4 + crypto::aead::kTagLen)
            written = write_at(i * pb, bytes.subspan(4, bytes.size() - 4 - crypto::aead::kTagLen));
          std::unique_lock lock(turn.m);
          // The opening and writing above run side by side; from here blocks go one at a time. The
          // wait keeps its pool thread, so up to window - 1 threads may sit here while the block
          // that is due needs one too.
          turn.cv.wait(lock, [&] { return turn.over || turn.next == i; });
          if (turn.over) return fail(ErrorKind::Internal, "mailbox download stopped");
          // Called even if opening or writing failed: both results are passed in, so an error
          // comes out at the block's own turn. Later blocks then end with "stopped", and since
          // tasks are joined oldest first, the cause is found before them.
          Status committed = transfer::inband_engine::commit_written_block(resume, i, i * pb, bytes, checked, written);
          if (committed) ++turn.next;
          else turn.over = true;
          lock.unlock();
          // Everyone is woken because each waiter wants a different block; waking just one could
          // pick a task whose turn it is not and leave the due one asleep.
          turn.cv.notify_all();
          return committed;
        });
    if (!taken) co_return envelope_failure(PnError::internal("mailbox block ingest did not finish"));
    if (!*taken) co_return envelope_failure(std::move(*taken).error());
    co_return MailboxResult<void>{};
  };
  // Blocks of at most kDownloadBytes on their way at once.
  const std::size_t window = std::clamp<std::size_t>(kDownloadBytes / std::max<std::uint64_t>(pb, 1), 2, 8);
  std::deque<JoinHandle<MailboxResult<void>>> ahead;
  // The next block to fetch. If the part file already holds them all, no task is started and the
  // code goes straight to the finalize.
  std::uint64_t asked = resume.committed();
  auto top_up = [&] {
    while (ahead.size() < window && asked < data_blocks) ahead.push_back(env.runtime->spawn(land(asked++)));
  };
  std::optional<MailboxError> failed;
  top_up();
  for (std::uint64_t i = resume.committed(); i < data_blocks && !failed; ++i) {
    auto got = co_await ahead.front().join();
    ahead.pop_front();
    if (!got) failed = MailboxError::of_envelope(PnError::internal("mailbox block fetch did not finish"));
    else if (!*got) failed = std::move(got->error());
    if (failed) break;
    top_up();
    if (watch.progress) watch.progress(i + 1);
  }
  // Blocks waiting for a turn that will not come are let go.
  if (failed) end_turns();
  while (!ahead.empty()) {
    co_await ahead.front().join();
    ahead.pop_front();
  }
  if (failed) co_return std::unexpected(std::move(*failed));
  // Runs only after the last task is joined, since it works on the same resume state and file that
  // the tasks use.
  auto finalized = co_await env.runtime->spawn_blocking(
      [&resume] { return transfer::block_resume::finalize_partial_file(resume); });
  if (!finalized) co_return envelope_failure(PnError::internal("mailbox finalize did not finish"));
  if (!*finalized) co_return envelope_failure(std::move(finalized->error()));

  // Comes after the finalize on purpose: once completed, the item may be gone from the server, so
  // a file that fails its last check must not get this far. If the completion itself fails, the
  // call returns that error although the part file is finished.
  if (completion == Completion::Complete) {
    auto done = co_await complete_item(env, *api, auth, item.item_id, item.block_count);
    if (!done) co_return std::unexpected(std::move(done.error()));
  }
  // Names, offset and group come from the opened block 0, not from the listing. filename is only
  // passed on; the data went to part_path.
  DownloadResult out;
  out.filename = opened->filename;
  out.part_path = std::move(part_path);
  out.file_offset = opened->file_offset;
  out.assembled_sha = opened->assembled_sha;
  out.from_device = opened->from_device;
  out.group_id = opened->group_id;
  out.group_name = opened->group_name;
  co_return out;
}

}  // namespace pn::mailbox
