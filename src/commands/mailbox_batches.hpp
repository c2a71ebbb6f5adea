#pragma once
// The mailbox listing grouped into batches for the page: the items of one
// send share a batch reference; an item without one stands alone under its
// own id. Batches come in the order their first item is listed, their items
// in listing order.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "commands/error.hpp"
#include "wires/server_api/ops_mailbox.hpp"

namespace pn::desktop::commands {

struct MailboxBatch {
  std::string batch_ref;
  std::string from_account;  // the first item's
  std::vector<server_api::MailboxItem> items;
  std::optional<std::int64_t> batch_total;  // the first item's
  // An item of another account waits for consent, wherever it sits in the
  // batch: a foreign item in an own device's batch still needs asking.
  bool pending_consent = false;
  std::optional<std::string> group_id;
};

// "g:" + a 16 or 32 lowercase hex group id + ":" + a non-empty lowercase
// hex tail: the group id; any other key has none.
std::optional<std::string> batch_group_id(std::string_view key);

// One pass over the listing; `own_account` is this device's account id.
std::vector<MailboxBatch> group_mailbox_batches(std::vector<server_api::MailboxItem> items,
                                                std::string_view own_account);

// The page's array: {batch_ref, from_account, items, batch_total,
// pending_consent, group_id}, each item {item_id, from_account, size, expires_at}.
Json mailbox_batches_json(const std::vector<MailboxBatch>& batches);

}  // namespace pn::desktop::commands
