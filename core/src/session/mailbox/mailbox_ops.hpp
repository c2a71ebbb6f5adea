#pragma once
// The mailbox's server work over one client: the signed bodies and block
// requests, the upload of a built envelope with its resume after a dropped
// connection, the listing, the download of one item into a part file
// through the receive side's block ingest, the completion and the decline.
// One wire block in memory at a time on either side.

#include <cstdint>
#include <filesystem>
#include <functional>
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

// What the mailbox ops take besides the client: the wall clock for `ts`,
// the monotonic one for the pause between attempts, and where blocking file
// work runs.
struct OpsEnv {
  std::shared_ptr<Clock> clock;
  std::shared_ptr<SafeRuntime> runtime;
  std::int64_t now_s() const { return clock->unix_now_ms() / 1000; }
};

struct UploadBatch {
  std::string batch_ref;
  std::int64_t batch_total = 0;
};
struct UploadResult {
  std::string item_id;
  std::int64_t expires_at = 0;
};

boost::asio::awaitable<MailboxResult<UploadResult>> upload(const OpsEnv& env, MailboxApi& api, const ServerAuth& auth,
                                                           std::string to_account, std::string to_device,
                                                           const MailboxEnvelope& envelope, std::int64_t ttl_seconds,
                                                           std::optional<UploadBatch> batch);

boost::asio::awaitable<MailboxResult<std::vector<server_api::MailboxItem>>> list_items(const OpsEnv& env,
                                                                                       MailboxApi& api,
                                                                                       const ServerAuth& auth);
boost::asio::awaitable<MailboxResult<std::string>> fetch_block(const OpsEnv& env, MailboxApi& api,
                                                               const ServerAuth& auth, const std::string& item_id,
                                                               std::int64_t index);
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
// verified prefix of it already holds), finalizes it against the whole-file
// SHA-256, then completes the item unless told to leave that to the caller.
boost::asio::awaitable<MailboxResult<DownloadResult>> download_item(const OpsEnv& env, MailboxApi& api,
                                                                    const ServerAuth& auth,
                                                                    const server_api::MailboxItem& item,
                                                                    std::vector<crypto::SecretKey32> secrets,
                                                                    std::filesystem::path part_path,
                                                                    Completion completion = Completion::Complete);

}  // namespace pn::mailbox
