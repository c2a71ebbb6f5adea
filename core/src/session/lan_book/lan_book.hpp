#pragma once
// The LAN address book as a service of the core session: discovery, the
// account bridge and sends remember where a related device was seen; pairing,
// sends and device removal ask for its fresh address. Which devices may have
// an entry is the peers service's question (`Addresses::book_accepts`): its
// callers ask it, so the book is built before the peers service that reads it.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/ip/tcp.hpp>

#include "domain/named_mutex.hpp"
#include "platform/clock/clock.hpp"
#include "ports/storage_backend.hpp"
#include "session/lan_book/lan_address_book.hpp"

namespace pn::lan_book {

class LanBookService {
 public:
  LanBookService(std::shared_ptr<Clock> clock, std::shared_ptr<StorageBackend> storage);

  // Loads the stored book, pruned to 30 days; until then it is empty.
  void start();

  // Records where a device was seen and persists a changed book (a failed
  // write is logged; the entry stays in memory).
  void remember(const std::string& device_id, const boost::asio::ip::address& ip, std::int64_t now_ms);
  // The device's fresh address, with `port`.
  std::optional<boost::asio::ip::tcp::endpoint> fresh_endpoint(const std::string& device_id, std::uint16_t port);
  // The device's entry, fresh or not (where it last answered, and when).
  std::optional<ColdTarget> last_entry(const std::string& device_id);
  // Every fresh entry, in book order.
  std::vector<std::pair<std::string, ColdTarget>> fresh_entries();
  // The wipe: the book emptied in memory (its file goes with the stores).
  void clear();

 private:
  const std::shared_ptr<Clock> clock_;
  const std::shared_ptr<StorageBackend> storage_;
  Mutex<LanAddressBook> book_{"lan address book lock"};
};

}  // namespace pn::lan_book
