#pragma once
// Merging the contact fields the account's other devices synced. Contact
// values travel in plaintext: the account server is trusted with the
// friend graph, but a friend's pinned key is never replaced from a pull.

#include <string>
#include <utility>
#include <vector>

#include "services/friends/contact_store.hpp"

namespace pn {

struct ContactMergeOutcome {
  bool changed = false;
  // Accounts that were friends before the merge and are not after it.
  std::vector<std::string> unfriended;
};

// Under the caller's "contact store lock".
ContactMergeOutcome merge_synced_contacts(ContactStore& store,
                                          const std::vector<std::pair<std::string, VersionedField>>& entries);

}  // namespace pn
