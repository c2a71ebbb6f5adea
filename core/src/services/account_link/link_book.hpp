#pragma once
// The account link as every service of the core session reads and writes
// it: server_link.json behind its memo, written by one writer at a time, and
// beside it the times the session keeps (the signalling URL the server's
// base URL comes from, the last server contact, the last friend reconcile,
// the last successful heartbeat).

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "domain/named_mutex.hpp"
#include "domain/pn_error.hpp"
#include "platform/clock/clock.hpp"
#include "ports/storage_backend.hpp"
#include "services/account_link/link_state.hpp"
#include "services/account_link/server_base.hpp"

namespace pn::account_link {

class LinkBook {
 public:
  LinkBook(std::shared_ptr<StorageBackend> storage, std::shared_ptr<Clock> clock);
  LinkBook(const LinkBook&) = delete;
  LinkBook& operator=(const LinkBook&) = delete;

  // The memoised link, else the stored one (the default link when missing).
  LinkState load();
  // The stored link (the default one when unreadable) with the last server
  // contact and friend reconcile, live while the last heartbeat is under 61 s old.
  LinkStatus status();
  // The account server's origin, from the configured signalling URL.
  Result<std::string> base_url() { return cells.base_url(); }
  // The one writer of server_link.json: loads the link, lets `change` edit it
  // and saves it when `change` says it changed, all under "profile change
  // lock", so no writer saves a copy taken before another's save. The
  // save's error, else whether it changed.
  Result<bool> change(const std::function<bool(LinkState&)>& change);
  // A profile field's value as the link holds it; none when empty.
  std::optional<std::string> synced_field(const std::string& name);
  // The memo is emptied: the next load reads the file (after a wipe removed it).
  void forget();

  // A successful server call or heartbeat at `now_s` (Unix seconds).
  void note_contact(std::int64_t now_s);
  void note_heartbeat(std::int64_t now_s);
  std::int64_t last_heartbeat_s() const { return last_heartbeat_s_.load(); }
  void set_last_heartbeat_s(std::int64_t s) { last_heartbeat_s_.store(s); }

  // The signalling URL, the last server contact (shared with every client
  // the account server hands out) and the last friend reconcile.
  account_link::LinkCells cells;

 private:
  const std::shared_ptr<StorageBackend> storage_;
  const std::shared_ptr<Clock> clock_;
  LinkMemo memo_{"link memo lock"};
  // Held from the copy of the link to its rename, so writes land in the
  // order of their copies.
  Mutex<std::monostate> write_{"profile change lock"};
  std::atomic<std::int64_t> last_heartbeat_s_{0};
};

}  // namespace pn::account_link
