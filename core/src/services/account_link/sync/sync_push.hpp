#pragma once
// The server side of the field sync: one signed push of the dirty fields
// under the account's 256-field cap, then a signed pull merged into the
// same store. Signed with the device key; the writer is the pushing device.

#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "domain/crypto/secret.hpp"
#include "services/account_link/sync/sync_store.hpp"
#include "wires/server_api/http.hpp"
#include "wires/server_api/ops_sync.hpp"

namespace pn::account_link::sync {

inline constexpr std::size_t kServerFieldCap = 256;

// The two operations a pass calls, on whichever client the caller holds.
struct SyncServer {
  std::function<boost::asio::awaitable<server_api::ServerResult<void>>(
      std::string account_id, std::string device_id, std::string sig, std::vector<server_api::SyncFieldWrite>)>
      put_fields;
  std::function<boost::asio::awaitable<server_api::ServerResult<std::vector<server_api::SyncGetField>>>(
      std::string account_id, server_api::SignedHeaders)>
      get_fields;
};

struct Identity {
  std::string account_id;
  std::string device_id;
  crypto::SecretKey32 signing_seed;
};

// A new name that may never be held back.
bool is_mandatory(std::string_view name);

// The names a push holds back (in `dirty` and not on the server), the warning
// or the error line logged as the cap demands.
std::set<std::string> held_back(const SyncStore& store);

// The signed pull; a clock-skew answer is retried once at the server's time.
boost::asio::awaitable<server_api::ServerResult<std::vector<server_api::SyncGetField>>> pull_fields(
    const SyncServer& server, const Identity& id, std::int64_t ts);

// server_keys becomes the pulled names; each field merges (a negative
// revision counts as 0). dirty is not touched.
void merge_pulled(SyncStore& store, const std::vector<server_api::SyncGetField>& pulled);

// Pushes, then pulls and merges: the names pushed.
boost::asio::awaitable<server_api::ServerResult<std::set<std::string>>> build_push_batch(const SyncServer& server,
                                                                                        const Identity& id,
                                                                                        SyncStore& store,
                                                                                        std::int64_t now_s);

}  // namespace pn::account_link::sync
