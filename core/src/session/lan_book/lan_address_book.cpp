#include "session/lan_book/lan_address_book.hpp"

#include <algorithm>

namespace pn {

LanAddressBook LanAddressBook::from_doc(const LanAddressBookDoc& doc) {
  LanAddressBook book;
  for (const auto& [id, t] : doc.entries) {
    boost::system::error_code ec;
    auto ip = boost::asio::ip::make_address(t.ip, ec);
    if (ec) continue;
    book.entries.emplace(id, ColdTarget{ip, t.ts, 0});
  }
  return book;
}

std::string LanAddressBook::to_file_text() const {
  LanAddressBookDoc doc;
  for (const auto& [id, t] : entries) doc.entries.emplace(id, StoredColdTarget{t.ip.to_string(), t.ts});
  return record::write(doc);
}

void LanAddressBook::prune_at_open(std::int64_t now_ms) {
  std::erase_if(entries, [&](const auto& e) { return e.second.ts < now_ms - kLanAddrBookKeepMs; });
  for (auto& [id, t] : entries) t.seen_ms = now_ms;
}

bool LanAddressBook::remember(const std::string& device_id, const boost::asio::ip::address& ip, std::int64_t now_ms) {
  if (auto it = entries.find(device_id); it != entries.end()) {
    ColdTarget& t = it->second;
    if (now_ms < t.ts) return false;
    if (t.ip == ip && now_ms - t.ts < kLanAddrRefreshMs) return false;
    t.ip = ip;
    t.ts = now_ms;
    return true;
  }
  if (entries.size() >= kLanAddrBookCap) {
    auto oldest = std::min_element(entries.begin(), entries.end(),
                                   [](const auto& a, const auto& b) { return a.second.ts < b.second.ts; });
    entries.erase(oldest);
  }
  entries.emplace(device_id, ColdTarget{ip, now_ms, 0});
  return true;
}

std::vector<std::pair<std::string, ColdTarget>> LanAddressBook::fresh_entries(std::int64_t now_ms) const {
  std::vector<std::pair<std::string, ColdTarget>> out;
  for (const auto& [id, t] : entries) {
    const std::int64_t last = std::max(t.ts, t.seen_ms);
    if (last >= now_ms - kLanAddrFreshMs) out.emplace_back(id, t);
  }
  return out;
}

}  // namespace pn
