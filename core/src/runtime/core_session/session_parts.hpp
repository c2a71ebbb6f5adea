#pragma once
// What the open has loaded and built by the time it constructs the session.

#include "runtime/core_session/core_session.hpp"

namespace pn {

struct CoreSession::Parts {
  fs_util::DirLock data_dir_lock;
  std::filesystem::path data_dir;
  std::shared_ptr<Clock> clock;
  std::shared_ptr<StorageBackend> storage;
  obs::journal::Journals* journals = nullptr;
  Neighbours neighbours;
  std::shared_ptr<account_link::LinkBook> link_book;
  std::shared_ptr<IdentityManager> identity;
  std::shared_ptr<RosterStore> roster;  // only with an identity
  std::array<std::uint8_t, 16> boot_seal_salt{};
  std::shared_ptr<SafeRuntime> runtime;

  ContactStore contacts;
  GroupStore groups;
  FriendDeviceMap friend_devices;
  std::vector<TransferHistoryRecord> history;
  bool clipboard_enabled = false;
};

}  // namespace pn
