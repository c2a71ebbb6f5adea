#pragma once
// The groups as the page's group commands and its group sends reach them:
// what the session hands out instead of the service.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "domain/pn_error.hpp"
#include "services/groups/group_store.hpp"

namespace pn::groups {

class GroupsVerbs {
 public:
  virtual ~GroupsVerbs() = default;
  // ---- blocking: plain threads only
  // Re-reads the server's list into the store, persists it and tells the
  // friend listener when it changed: the live groups in key order. A failed
  // listing changes nothing, `refreshed_at` included.
  virtual Result<std::vector<GroupRecord>> refresh() = 0;
  // The members checked, the group made and its members added, then the
  // logged refresh: the new group id, or the create's or first add's failure.
  virtual Result<std::string> create(const std::string& name, const std::vector<std::string>& members) = 0;
  // Renames when the name differs, adds the new members and removes the
  // dropped ones (never the owner or this account), then the logged refresh.
  virtual Status update(const std::string& group_id, std::optional<std::string> name,
                        const std::vector<std::string>& members) = 0;
  virtual Status remove(const std::string& group_id) = 0;
  // This account leaves the group.
  virtual Status leave(const std::string& group_id) = 0;

  // ---- readers
  virtual std::vector<GroupRecord> list() = 0;
  // InvalidArgument "group {} not found" for one that is absent or removed.
  virtual Result<GroupRecord> get_group(const std::string& group_id) = 0;
  // Unix seconds of the last merged listing; 0 before the first.
  virtual std::int64_t refreshed_at() const = 0;
};

}  // namespace pn::groups
