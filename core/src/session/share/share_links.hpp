#pragma once
// The store of created shares (shares.json, loaded at open) and the
// progress listener the shell registers; the share links service records
// here what its creations and deletions did.

#include <cstdint>
#include <memory>
#include <string>

#include "domain/named_mutex.hpp"
#include "domain/pn_error.hpp"
#include "domain/record/stores.hpp"
#include "ports/storage_backend.hpp"
#include "session/share/share_service.hpp"

namespace pn::share {

inline constexpr std::string_view kStoreFile = "shares.json";

class ShareLinks {
 public:
  // shares.json as stored; an unreadable store starts empty, with a warning.
  static std::shared_ptr<ShareLinks> load(std::shared_ptr<StorageBackend> storage);
  explicit ShareLinks(std::shared_ptr<StorageBackend> storage, ShareStore store);

  void set_listener(std::shared_ptr<ShareListener> listener);
  // The registered listener, or one that does nothing.
  std::shared_ptr<ShareListener> listener();

  // Drops the records of that id and every expired one, appends the new
  // one and writes the store; the memory keeps it when the write fails.
  Status record_created(const ShareCreated& created, std::int64_t now_ms);
  // Flags the first record of the id revoked and writes the store.
  Status record_revoked(const std::string& share_id);
  ShareStore snapshot();
  // After the local wipe removed shares.json.
  void forget();

 private:
  Status write(const ShareStore& store);

  const std::shared_ptr<StorageBackend> storage_;
  Mutex<ShareStore> store_{"share store lock"};
  Mutex<std::shared_ptr<ShareListener>> listener_{"share listener lock"};
};

}  // namespace pn::share
