#pragma once
// The friends service's side of the unified list: which friend accounts are
// online, a friend's device rows after its devices are known, the rows that
// go when a friendship ends, and one presence report for a friend account.
// Each takes "unified devices lock" for its changes and hands the notices to
// the listener after releasing it.

#include <optional>
#include <set>
#include <string>
#include <vector>

#include "services/discovery/unified/hub.hpp"

namespace pn::unified::friend_rows {

// The friend account of every row on the LAN, on BLE or on the server, and
// every account whose "acct:" presence is up.
std::set<std::string> online_accounts(UnifiedHub& hub);
// Whether the account's own "acct:" presence is up.
bool account_present(UnifiedHub& hub, const std::string& account_id);

// Sweeps, takes the account's device set, gives every row of it the account
// and the name, and takes the "friend:" placeholder away once a device row
// exists (else offers it the name).
void upsert_device_rows(UnifiedHub& hub, const std::string& account_id, const std::optional<std::string>& name,
                        const std::vector<std::string>& device_ids);

// The friendship ended: the account's presence goes with the cause
// "friendship ended", its device rows stop being a friend's and the
// placeholder goes.
void drop_rows(UnifiedHub& hub, const std::string& account_id);

// One presence report: `known` are the friend's known devices; `listed` the
// reported devices among them, or nothing for a report without a list.
// The "acct:" lane, new rows for listed devices without one (up to the row
// cap), every row of the account, and the placeholder. Whether the account
// was present before.
bool apply_presence(UnifiedHub& hub, const std::string& account_id, const std::optional<std::string>& name,
                    bool online, const std::optional<std::vector<std::string>>& listed,
                    const std::vector<std::string>& known);

}  // namespace pn::unified::friend_rows
