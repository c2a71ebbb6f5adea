#include "services/account_link/link_book.hpp"

#include <algorithm>

namespace pn::account_link {

LinkBook::LinkBook(std::shared_ptr<StorageBackend> storage, std::shared_ptr<Clock> clock)
    : storage_(std::move(storage)), clock_(std::move(clock)) {}

LinkState LinkBook::load() { return account_link::load_link_state(*storage_, memo_); }

LinkStatus LinkBook::status() { return cells.status(load(), last_heartbeat_s_.load(), *clock_); }

Result<bool> LinkBook::change(const std::function<bool(LinkState&)>& change) {
  // One writer at a time from the snapshot to the save, so two writers
  // cannot each save a link without the other's change.
  auto order = write_.lock();
  LinkState link = account_link::load_link_state(*storage_, memo_);
  if (!change(link)) return false;
  if (auto r = account_link::save_link_state(*storage_, memo_, link); !r) return fail(r.error());
  return true;
}

std::optional<std::string> LinkBook::synced_field(const std::string& name) {
  const LinkState link = load();
  auto it = link.profile.fields.find(name);
  if (it == link.profile.fields.end() || it->second.value.empty()) return std::nullopt;
  return it->second.value;
}

void LinkBook::forget() { memo_.lock()->reset(); }

void LinkBook::note_contact(std::int64_t now_s) {
  cells.last_server_contact->store(static_cast<std::uint64_t>(std::max<std::int64_t>(now_s, 0)));
}

void LinkBook::note_heartbeat(std::int64_t now_s) {
  note_contact(now_s);
  last_heartbeat_s_.store(now_s);
}

}  // namespace pn::account_link
