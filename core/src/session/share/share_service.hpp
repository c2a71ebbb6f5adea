#pragma once
// One share link created or deleted against the account server: the files
// sized, the secrets drawn, the manifest sealed, the share registered, each
// file uploaded as one blob, the share completed. A share whose upload or
// completion failed is deleted again, best-effort, since nothing local
// records it and its owner could not take it down.

#include <cstdint>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "domain/crypto/secret.hpp"
#include "domain/pn_error.hpp"
#include "platform/clock/clock.hpp"
#include "ports/storage_backend.hpp"
#include "session/share/upload_stream.hpp"
#include "wires/server_api/server_api_error.hpp"

namespace pn {
class HealingServerApi;
}

namespace pn::share {

inline constexpr std::size_t kMaxFiles = 64;
inline constexpr std::int64_t kDefaultLifeMs = 604'800'000;

struct ShareError {
  struct Server {
    ServerApiError error;
  };
  struct Io {
    std::string text;
  };
  struct Invalid {
    std::string text;
  };
  struct Crypto {
    std::string text;
  };
  std::variant<Server, Io, Invalid, Crypto> value;
};

PnError to_pn_error(ShareError err);

struct Credentials {
  std::string account_id;
  std::string device_id;
  crypto::SecretKey32 device_seed;
};

struct ShareFile {
  std::string path;
  std::string name;
  std::uint64_t size = 0;
  std::uint64_t chunks = 0;
};

struct ShareCreated {
  std::string link;
  std::string password;
  std::string share_id;
  std::vector<std::string> names;
  std::vector<std::uint64_t> sizes;
  std::int64_t expires_ms = 0;
};

template <class T>
using ShareResult = std::expected<T, ShareError>;

// The object with device_id, ts and sig over its digest for POST `path`.
nlohmann::json signed_share_body(const Credentials& creds, std::string_view path, std::int64_t unix_s,
                                 nlohmann::json object);

// Every path sized through one listing per folder, in the caller's order.
ShareResult<std::vector<ShareFile>> size_files(StorageBackend& storage, const std::vector<std::string>& paths);

struct CreateInputs {
  Credentials creds;
  std::vector<std::string> paths;
  std::string base_url;
  std::shared_ptr<StorageBackend> storage;
  std::shared_ptr<ShareListener> listener;
  std::shared_ptr<Clock> clock;
};

boost::asio::awaitable<ShareResult<ShareCreated>> create_share(HealingServerApi& api, CreateInputs in);
boost::asio::awaitable<ShareResult<void>> revoke_share(HealingServerApi& api, Credentials creds, std::string share_id,
                                                       std::int64_t unix_s);

}  // namespace pn::share
