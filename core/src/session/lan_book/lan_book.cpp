#include "session/lan_book/lan_book.hpp"

#include "domain/record/store_file.hpp"
#include "obs/log/log.hpp"

namespace pn::lan_book {

LanBookService::LanBookService(std::shared_ptr<Clock> clock, std::shared_ptr<StorageBackend> storage)
    : clock_(std::move(clock)), storage_(std::move(storage)) {}

void LanBookService::start() {
  auto doc = record::load_store_file<LanAddressBookDoc>(storage_->join(kLanAddrBookFile)).value;
  auto book = LanAddressBook::from_doc(doc);
  book.prune_at_open(clock_->unix_now_ms());
  *book_.lock() = std::move(book);
}

void LanBookService::remember(const std::string& device_id, const boost::asio::ip::address& ip, std::int64_t now_ms) {
  std::string text;
  {
    auto book = book_.lock();
    if (!book->remember(device_id, ip, now_ms)) return;
    text = book->to_file_text();
  }
  if (auto r = storage_->write_atomic(storage_->join(kLanAddrBookFile), text); !r)
    log::warn("pn::svc::discovery", {{"error", r.error().display()}}, "persist LAN address book failed");
}

std::optional<boost::asio::ip::tcp::endpoint> LanBookService::fresh_endpoint(const std::string& device_id,
                                                                            std::uint16_t port) {
  const std::int64_t now = clock_->unix_now_ms();
  auto book = book_.lock();
  for (const auto& [id, t] : book->fresh_entries(now))
    if (id == device_id) return boost::asio::ip::tcp::endpoint(t.ip, port);
  return std::nullopt;
}

std::optional<ColdTarget> LanBookService::last_entry(const std::string& device_id) {
  auto book = book_.lock();
  auto it = book->entries.find(device_id);
  if (it == book->entries.end()) return std::nullopt;
  return it->second;
}

std::vector<std::pair<std::string, ColdTarget>> LanBookService::fresh_entries() {
  const std::int64_t now = clock_->unix_now_ms();
  return book_.lock()->fresh_entries(now);
}

void LanBookService::clear() { *book_.lock() = LanAddressBook{}; }

}  // namespace pn::lan_book
