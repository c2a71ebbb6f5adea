#include "session/mailbox/mailbox_ops.hpp"

#include <sys/stat.h>

#include <fmt/format.h>

#include "domain/crypto/encoding.hpp"
#include "domain/crypto/server_contract.hpp"
#include "obs/log/log.hpp"
#include "transfer/block_ingest.hpp"
#include "transfer/resume_state.hpp"

namespace pn::mailbox {

namespace asio = boost::asio;
using nlohmann::json;

namespace {

constexpr int kAttempts = 3;
constexpr std::chrono::milliseconds kResumePause{250};

std::string item_path(std::string_view item_id, std::string_view tail) {
  return fmt::format("{}/{}/{}", kMailboxPath, item_id, tail);
}

std::unexpected<MailboxError> server_failure(ServerApiError e) {
  return std::unexpected(MailboxError::of_server(std::move(e)));
}
std::unexpected<MailboxError> envelope_failure(PnError e) {
  return std::unexpected(MailboxError::of_envelope(std::move(e)));
}

}  // namespace

json sign_body(const ServerAuth& auth, std::string_view path, std::int64_t ts, json members) {
  members["device_id"] = auth.device_id;
  members["ts"] = ts;
  const std::string digest = crypto::contract_digest_hex(nlohmann::ordered_json(members));
  const std::string message = server_contract::request_signing_message(auth.account_id, digest, "POST", path, ts);
  members["sig"] = server_contract::sign_base64(crypto::as_bytes(message), auth.seed.span());
  return members;
}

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

asio::awaitable<MailboxResult<UploadResult>> upload(const OpsEnv& env, MailboxApi& api, const ServerAuth& auth,
                                                    std::string to_account, std::string to_device,
                                                    const MailboxEnvelope& envelope, std::int64_t ttl_seconds,
                                                    std::optional<UploadBatch> batch) {
  json members{{"to_account", std::move(to_account)},      {"to_device", std::move(to_device)},
               {"size_bytes", envelope.wire_size},         {"block_size", envelope.block_size},
               {"block_count", envelope.block_count},      {"file_hash", envelope.envelope_hash},
               {"ttl_seconds", ttl_seconds}};
  if (batch) {
    members["batch_ref"] = batch->batch_ref;
    members["batch_total"] = batch->batch_total;
  }
  auto made = co_await api.mailbox_create(sign_body(auth, kMailboxPath, env.now_s(), std::move(members)));
  if (!made) co_return server_failure(std::move(made.error()));
  const std::string item = made->item_id;

  std::vector<bool> acked(envelope.block_count, false);
  for (int attempt = 1;; ++attempt) {
    bool interrupted = false;
    for (std::uint32_t k = 0; k < envelope.block_count && !interrupted; ++k) {
      if (acked[k]) continue;
      // Data blocks are read and sealed on the blocking pool.
      auto built = co_await env.runtime->spawn_blocking([&envelope, k] { return envelope_block(envelope, k); });
      if (!built) co_return envelope_failure(PnError::internal("mailbox block build did not finish"));
      if (!*built) co_return envelope_failure(std::move(built->error()));
      std::string bytes(built->value().begin(), built->value().end());
      built.reset();
      const std::string digest = encoding::to_hex(crypto::sha256(crypto::as_bytes(bytes)));
      const std::int64_t ts = env.now_s();
      server_api::SignedHeaders headers{auth.device_id, sign_block_request(auth, item, k, "POST", ts, digest), ts};
      auto put = co_await api.mailbox_put_block(item, k, std::move(bytes), std::move(headers));
      if (put) {
        acked[k] = true;
        continue;
      }
      if (put.error().kind == ServerApiError::Kind::Transport && attempt < kAttempts) {
        const auto count = static_cast<std::size_t>(std::count(acked.begin(), acked.end(), true));
        log::debug(kTarget,
                   {{"item", item}, {"acked", std::to_string(count)}, {"error", put.error().display()}},
                   "mailbox upload interrupted — resuming from the acked prefix");
        co_await env.clock->sleep_for(kResumePause);
        interrupted = true;
        continue;
      }
      co_return server_failure(std::move(put.error()));
    }
    if (!interrupted) break;
  }
  const std::string path = item_path(item, "finalize");
  auto done = co_await api.mailbox_finalize(item, sign_body(auth, path, env.now_s(), json::object()));
  if (!done) co_return server_failure(std::move(done.error()));
  co_return UploadResult{item, made->expires_at};
}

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
  auto done = co_await api.mailbox_complete(item_id, sign_body(auth, path, env.now_s(), json::object()), block_count);
  if (!done) co_return server_failure(std::move(done.error()));
  co_return MailboxResult<void>{};
}

asio::awaitable<MailboxResult<void>> decline_batch(const OpsEnv& env, MailboxApi& api, const ServerAuth& auth,
                                                   const std::vector<std::string>& item_ids) {
  for (const auto& id : item_ids) {
    auto done = co_await complete_item(env, api, auth, id, 0);
    if (!done) co_return std::unexpected(std::move(done.error()));
  }
  co_return MailboxResult<void>{};
}

asio::awaitable<MailboxResult<DownloadResult>> download_item(const OpsEnv& env, MailboxApi& api,
                                                             const ServerAuth& auth,
                                                             const server_api::MailboxItem& item,
                                                             std::vector<crypto::SecretKey32> secrets,
                                                             std::filesystem::path part_path, Completion completion) {
  if (item.block_count > kClientBlockCap)
    co_return std::unexpected(MailboxError::too_many_blocks(item.block_count));
  auto block0 = co_await fetch_block(env, api, auth, item.item_id, 0);
  if (!block0) co_return std::unexpected(std::move(block0.error()));
  auto opened = open_block0(crypto::as_bytes(*block0), secrets);
  std::string().swap(*block0);
  for (auto& s : secrets) crypto::secure_zero(s.data(), s.size());
  if (!opened) co_return std::unexpected(std::move(opened.error()));

  const std::uint64_t data_blocks = static_cast<std::uint64_t>(std::max<std::int64_t>(item.block_count, 1) - 1);
  std::uint64_t present = 0;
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
  if (setup.block_hashes.empty()) co_return envelope_failure(PnError::invalid_argument("block_hashes must be non-empty"));
  if (present > setup.block_hashes.size())
    co_return envelope_failure(PnError::invalid_argument("already_committed_blocks exceeds the number of blocks"));
  // The part file and its re-hash are file work: the blocking pool's.
  auto state = co_await env.runtime->spawn_blocking(
      [&setup]() -> Result<transfer::block_resume::ResumeState> {
        auto s = transfer::block_resume::ResumeState::create(std::move(setup));
        if (!s) return fail(s.error());
        if (s->committed() > 0) {
          auto dropped = s->rehash_prefix();
          if (!dropped) {
            if (dropped.error().kind() == ErrorKind::VerificationFailed)
              return fail(ErrorKind::VerificationFailed, "prefix re-hash failed at block 0 (partial file corrupt)");
            return fail(dropped.error());
          }
        }
        return s;
      });
  if (!state) co_return envelope_failure(PnError::internal("mailbox part file setup did not finish"));
  if (!*state) co_return envelope_failure(std::move(state->error()));
  auto& resume = state->value();

  // A part file holding more than the blocks the item has is not this item's.
  if (data_blocks != resume.block_count())
    co_return envelope_failure(PnError::protocol(fmt::format(
        "mailbox item block_count {} does not match its {} data blocks", item.block_count, resume.block_count())));
  for (std::uint64_t i = resume.committed(); i < data_blocks; ++i) {
    auto wire = co_await fetch_block(env, api, auth, item.item_id, static_cast<std::int64_t>(i + 1));
    if (!wire) co_return std::unexpected(std::move(wire.error()));
    const bool last = i + 1 == data_blocks;
    auto ingested = co_await env.runtime->spawn_blocking([&resume, &wire, i, last] {
      return transfer::inband_engine::ingest_sealed_block(resume, i, crypto::as_bytes(*wire), last);
    });
    if (!ingested) co_return envelope_failure(PnError::internal("mailbox block ingest did not finish"));
    if (!*ingested) co_return envelope_failure(std::move(ingested->error()));
  }
  auto finalized = co_await env.runtime->spawn_blocking(
      [&resume] { return transfer::block_resume::finalize_partial_file(resume); });
  if (!finalized) co_return envelope_failure(PnError::internal("mailbox finalize did not finish"));
  if (!*finalized) co_return envelope_failure(std::move(finalized->error()));

  if (completion == Completion::Complete) {
    auto done = co_await complete_item(env, api, auth, item.item_id, item.block_count);
    if (!done) co_return std::unexpected(std::move(done.error()));
  }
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
