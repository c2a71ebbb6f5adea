#pragma once
// The LAN address book: where each related device was last seen on the LAN
// (lan_addr_book.json). Discovery fills it; the book service prunes it as
// it loads and answers fresh addresses from it.

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/ip/address.hpp>

#include "domain/record/record.hpp"

namespace pn {

inline constexpr std::string_view kLanAddrBookFile = "lan_addr_book.json";
inline constexpr std::size_t kLanAddrBookCap = 64;
inline constexpr std::int64_t kLanAddrBookKeepMs = 2'592'000'000;  // 30 days
inline constexpr std::int64_t kLanAddrFreshMs = 120'000;
inline constexpr std::int64_t kLanAddrRefreshMs = 30'000;

struct StoredColdTarget {
  std::string ip;
  std::int64_t ts = 0;
};
struct LanAddressBookDoc {
  std::map<std::string, StoredColdTarget> entries;
};

struct ColdTarget {
  boost::asio::ip::address ip;
  std::int64_t ts = 0;       // Unix ms when the address was last written
  std::int64_t seen_ms = 0;  // in memory only; freshness takes the later of the two
};

struct LanAddressBook {
  std::map<std::string, ColdTarget> entries;

  // The stored book; entries whose address does not parse are left out.
  static LanAddressBook from_doc(const LanAddressBookDoc& doc);
  std::string to_file_text() const;

  // Drops entries stored more than 30 days before now; the rest count as
  // seen now.
  void prune_at_open(std::int64_t now_ms);
  // Records where the device was seen: a new device (evicting the oldest
  // `ts` at 64 entries), a moved one, or the same address after 30 s. True
  // when the book changed and must be persisted; a clock that went back
  // changes nothing.
  bool remember(const std::string& device_id, const boost::asio::ip::address& ip, std::int64_t now_ms);
  // Entries seen at most 120 s before now (a future time counts as fresh), in book order.
  std::vector<std::pair<std::string, ColdTarget>> fresh_entries(std::int64_t now_ms) const;
};

}  // namespace pn

namespace pn::record {
template <>
struct Describe<StoredColdTarget> {
  static constexpr auto record = make_record<StoredColdTarget>("ColdTarget", required("ip", &StoredColdTarget::ip),
                                                               required("ts", &StoredColdTarget::ts));
};
template <>
struct Describe<LanAddressBookDoc> {
  static constexpr auto record =
      make_record<LanAddressBookDoc>("LanAddressBook", required("entries", &LanAddressBookDoc::entries));
};
}  // namespace pn::record
