/*
 * Keeps the created shares in memory behind one lock and rewrites the whole file after each
 * recorded creation or deletion. The lock stays held through the write, so files land in the order
 * of the changes. The listener has its own lock and never waits for the disk.
 */
#include "session/share/share_links.hpp"

#include <algorithm>

#include "domain/record/record.hpp"
#include "obs/log/log.hpp"

namespace pn::share {

namespace {

struct Silent final : ShareListener {
  void on_upload_progress(const std::string&, std::uint64_t, std::uint64_t) override {}
};

}  // namespace

std::shared_ptr<ShareLinks> ShareLinks::load(std::shared_ptr<StorageBackend> storage) {
  ShareStore store;
  const auto path = storage->join(kStoreFile);
  // A file without metadata gives an empty store silently; a failed read or parse takes the
  // warning below.
  if (auto meta = storage->metadata(path)) {
    auto raw = storage->read(path);
    auto read = raw ? record::read_or<ShareStore>(std::string_view(reinterpret_cast<const char*>(raw->data()), raw->size()),
                                                  ErrorKind::Io, "read shares: ")
                    : Result<ShareStore>(fail(raw.error()));
    if (read) store = std::move(*read);
    else log::warn("pn::svc::account", "shares.json not loaded, starting empty: {}", read.error().display());
  }
  return std::make_shared<ShareLinks>(std::move(storage), std::move(store));
}

ShareLinks::ShareLinks(std::shared_ptr<StorageBackend> storage, ShareStore store) : storage_(std::move(storage)) {
  *store_.lock() = std::move(store);
}

void ShareLinks::set_listener(std::shared_ptr<ShareListener> listener) { *listener_.lock() = std::move(listener); }

std::shared_ptr<ShareListener> ShareLinks::listener() {
  // Copied out under the lock, which ends with this statement, so callbacks run without it.
  auto held = *listener_.lock();
  return held ? held : std::make_shared<Silent>();
}

Status ShareLinks::write(const ShareStore& store) {
  if (auto w = storage_->write_atomic(storage_->join(kStoreFile), record::write(store)); !w)
    return fail(ErrorKind::Io, "write shares: {}", w.error().message());
  return {};
}

Status ShareLinks::record_created(const ShareCreated& created, std::int64_t now_ms) {
  auto store = store_.lock();
  // An expiry equal to now_ms counts as expired: at 5000, a share ending at 5000 goes and one
  // ending at 5001 stays.
  std::erase_if(store->shares, [&](const ShareInfo& s) {
    return s.share_id == created.share_id || static_cast<std::int64_t>(s.expires_ms) <= now_ms;
  });
  // A negative expiry is stored as 0, as the unsigned field would turn it into a huge one.
  store->shares.push_back({created.share_id, created.names, created.sizes,
                           static_cast<std::uint64_t>(std::max<std::int64_t>(created.expires_ms, 0)), false});
  return write(*store);
}

Status ShareLinks::record_revoked(const std::string& share_id) {
  auto store = store_.lock();
  auto it = std::find_if(store->shares.begin(), store->shares.end(),
                         [&](const ShareInfo& s) { return s.share_id == share_id; });
  // An unknown id changes nothing, yet the store is still written.
  if (it != store->shares.end()) it->revoked = true;
  return write(*store);
}

ShareStore ShareLinks::snapshot() { return *store_.lock(); }

// Memory only: a write here would bring the removed file back.
void ShareLinks::forget() { *store_.lock() = ShareStore{}; }

}  // namespace pn::share
