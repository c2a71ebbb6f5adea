#pragma once
// The mailbox's server work over one client: the signed bodies and block
// requests, the upload of a built envelope with its resume after a dropped
// connection, the listing, the download of one item into a part file
// through the receive side's block ingest, the completion and the decline.
// One wire block in memory at a time on either side.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "domain/crypto/secret.hpp"
#include "platform/async_runtime/safe_runtime.hpp"
#include "platform/clock/clock.hpp"
#include "session/mailbox/server.hpp"
#include "transfer/mailbox.hpp"
#include "transfer/mailbox_error.hpp"

namespace pn::mailbox {

inline constexpr std::string_view kTarget = "pn::svc::mailbox";
inline constexpr std::string_view kMailboxPath = "/api/v1/mailbox";
// Items of more blocks are refused before anything is fetched.
inline constexpr std::int64_t kClientBlockCap = 524'288;

// The device's credentials for the account server.
struct ServerAuth {
  std::string account_id;
  std::string device_id;
  crypto::SecretKey32 seed;
};

// The body's own members with `device_id`, `ts` and `sig`.
nlohmann::json sign_body(const ServerAuth& auth, std::string_view path, std::int64_t ts, nlohmann::json members);
// The signature of a block put ("POST", with the wire bytes' digest) or get ("GET", none).
std::string sign_block_request(const ServerAuth& auth, std::string_view item_id, std::int64_t block,
                               std::string_view method, std::int64_t ts, std::optional<std::string> body_digest);

// How long a transfer waits out a server that does not answer: pauses
// from `first_pause`, doubling to `longest_pause`, until one outage has
// lasted `outage_budget`.
struct RetryPolicy {
  std::chrono::milliseconds first_pause{500};
  std::chrono::milliseconds longest_pause{8'000};
  std::chrono::milliseconds outage_budget{120'000};
};

// What the mailbox ops take besides the client: the wall clock for `ts`,
// the monotonic one for the pauses, where blocking file work runs and how
// outages are waited out.
struct OpsEnv {
  std::shared_ptr<Clock> clock;
  std::shared_ptr<SafeRuntime> runtime;
  RetryPolicy retry{};
  std::int64_t now_s() const { return clock->unix_now_ms() / 1000; }
};

// The failures a transfer waits out: no answer at all, or one that says
// "later" (rate limits, a busy or failing server).
bool passing_failure(const ServerApiError& err);

// What a running upload or download tells its caller: each block done (the
// count so far), the start of an outage and its end.
struct TransferWatch {
  std::function<void(std::uint64_t blocks_done)> progress;
  std::function<void(const ServerApiError&)> waiting;
  std::function<void()> resumed;
};

struct UploadBatch {
  std::string batch_ref;
  std::int64_t batch_total = 0;
};
struct UploadResult {
  std::string item_id;
  std::int64_t expires_at = 0;
};

// The item made on the server for the envelope (outages waited out).
boost::asio::awaitable<MailboxResult<UploadResult>> create_item(const OpsEnv& env, std::shared_ptr<MailboxApi> api,
                                                                const ServerAuth& auth, std::string to_account,
                                                                std::string to_device,
                                                                const MailboxEnvelope& envelope,
                                                                std::int64_t ttl_seconds,
                                                                std::optional<UploadBatch> batch);
// The envelope's blocks from `first` on, each built on the blocking pool
// while the one before it is on its way; outages waited out, the first put
// failure after a success logged as "mailbox upload interrupted — resuming
// from the acked prefix".
boost::asio::awaitable<MailboxResult<void>> send_blocks(const OpsEnv& env, std::shared_ptr<MailboxApi> api,
                                                        const ServerAuth& auth, const std::string& item_id,
                                                        const MailboxEnvelope& envelope, std::uint32_t first,
                                                        const TransferWatch& watch);
// The finalize; one the server already took counts as done.
boost::asio::awaitable<MailboxResult<void>> finalize_item(const OpsEnv& env, std::shared_ptr<MailboxApi> api,
                                                          const ServerAuth& auth, const std::string& item_id);

// create_item, send_blocks from block 0, finalize_item.
boost::asio::awaitable<MailboxResult<UploadResult>> upload(const OpsEnv& env, std::shared_ptr<MailboxApi> api,
                                                           const ServerAuth& auth, std::string to_account,
                                                           std::string to_device, const MailboxEnvelope& envelope,
                                                           std::int64_t ttl_seconds, std::optional<UploadBatch> batch,
                                                           const TransferWatch& watch = {});

boost::asio::awaitable<MailboxResult<std::vector<server_api::MailboxItem>>> list_items(const OpsEnv& env,
                                                                                       MailboxApi& api,
                                                                                       const ServerAuth& auth);
// One block, once; `fetch_block_riding` waits outages out.
boost::asio::awaitable<MailboxResult<std::string>> fetch_block(const OpsEnv& env, MailboxApi& api,
                                                               const ServerAuth& auth, const std::string& item_id,
                                                               std::int64_t index);
boost::asio::awaitable<MailboxResult<std::string>> fetch_block_riding(OpsEnv env, std::shared_ptr<MailboxApi> api,
                                                                      ServerAuth auth, std::string item_id,
                                                                      std::int64_t index, TransferWatch watch);
// The completion call: the server drops the item.
boost::asio::awaitable<MailboxResult<void>> complete_item(const OpsEnv& env, MailboxApi& api, const ServerAuth& auth,
                                                          const std::string& item_id, std::int64_t block_count);
// Completes each item in order; the first failure stops and is returned.
boost::asio::awaitable<MailboxResult<void>> decline_batch(const OpsEnv& env, MailboxApi& api, const ServerAuth& auth,
                                                          const std::vector<std::string>& item_ids);

enum class Completion : std::uint8_t {
  Complete,  // the download's last step
  Leave,     // the caller completes once the file sits where it stays
};

struct DownloadResult {
  std::string filename;
  std::filesystem::path part_path;
  std::uint64_t file_offset = 0;
  std::optional<crypto::Digest32> assembled_sha;
  std::optional<std::string> from_device;
  std::optional<std::string> group_id;
  std::optional<std::string> group_name;
};

// Downloads the item into the part file (resuming after the blocks a
// verified prefix of it already holds), the next block fetched while the one
// before it is checked and written, outages waited out; finalizes it against
// the whole-file SHA-256, then completes the item unless told to leave that
// to the caller. Block 0 must carry the proof of the account whose key is
// `sender_key`, and the item's block count must match its metadata, before
// the part file is touched.
boost::asio::awaitable<MailboxResult<DownloadResult>> download_item(
    const OpsEnv& env, std::shared_ptr<MailboxApi> api, const ServerAuth& auth, const server_api::MailboxItem& item,
    std::vector<crypto::SecretKey32> secrets, const crypto::PublicKey32& sender_key, std::filesystem::path part_path,
    Completion completion = Completion::Complete, const TransferWatch& watch = {});

}  // namespace pn::mailbox
