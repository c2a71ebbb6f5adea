#pragma once
// The fetch of one listed item: downloaded and checked, placed under a free
// name in the download directory, its history written, then completed on
// the server last, so a failure before the completion leaves it listed for
// the next fetch. On every way out short of a saved file its part file is
// removed; an item already saved here (its completion lost, or listed
// again) is completed without a second copy; a second fetch of an item
// under way answers as the first.

#include <filesystem>
#include <optional>
#include <string>

#include "domain/named_mutex.hpp"
#include "domain/pn_error.hpp"
#include "platform/clock/clock.hpp"
#include "ports/storage_backend.hpp"
#include "session/mailbox/fetch_book.hpp"
#include "session/peers/peers.hpp"

namespace pn {

class IdentityManager;

namespace roster_service {
class RosterNames;
}
namespace settings {
class HistoryRecords;
}

}  // namespace pn

namespace pn::mailbox {

class MailboxService;

struct FetchParts {
  MailboxService& mailbox;
  StorageBackend& storage;
  Clock& clock;
  // The history's name of the sender: a device of this account by its
  // certified name, a friend by the contact's handle.
  IdentityManager& identity;
  roster_service::RosterNames& roster;
  peers::Relations& relations;
  settings::HistoryRecords& history;
};

// Blocking: plain threads only. InvalidArgument "mailbox item not found: {}"
// and "mailbox item id is not a plain file name: {}".
Result<MailboxFetch> fetch_item(const FetchParts& parts, const std::string& item_id,
                                const std::filesystem::path& download_dir);

}  // namespace pn::mailbox
