/*
 * Sorts a mailbox listing into batches and turns the batches into JSON for the page. Each item is
 * moved into the batch of its key, and the form of that key decides whether the batch carries a
 * group id. The JSON step only reads finished batches, so the grouping has to run first.
 */
#include "commands/mailbox_batches.hpp"

#include <unordered_map>

#include "domain/crypto/encoding.hpp"

namespace pn::desktop::commands {

std::optional<std::string> batch_group_id(std::string_view key) {
  constexpr std::string_view kPrefix = "g:";
  if (!key.starts_with(kPrefix)) return std::nullopt;
  const std::string_view rest = key.substr(kPrefix.size());
  const auto colon = rest.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const std::string_view id = rest.substr(0, colon);
  const std::string_view tail = rest.substr(colon + 1);
  // The key "g:0123456789abcdef:0a" splits into a 16-character id and the tail "0a", and the id is
  // returned; "g:abcd:0a" ends here because its id has 4 characters.
  if (id.size() != 16 && id.size() != 32) return std::nullopt;
  if (!encoding::is_lower_hex(id) || tail.empty() || !encoding::is_lower_hex(tail)) return std::nullopt;
  return std::string(id);
}

std::vector<MailboxBatch> group_mailbox_batches(std::vector<server_api::MailboxItem> items,
                                                std::string_view own_account) {
  std::vector<MailboxBatch> batches;
  std::unordered_map<std::string, std::size_t> index;
  for (auto& item : items) {
    std::string key = item.batch_ref ? *item.batch_ref : item.item_id;
    // A new key is given the position its batch is about to take. Positions stay right when the
    // vector grows, where pointers to its elements would not.
    auto [it, fresh] = index.try_emplace(key, batches.size());
    if (fresh) {
      MailboxBatch b;
      // Read before the key is moved into batch_ref just below.
      b.group_id = batch_group_id(key);
      b.batch_ref = std::move(key);
      b.from_account = item.from_account;
      b.batch_total = item.batch_total;
      batches.push_back(std::move(b));
    }
    MailboxBatch& batch = batches[it->second];
    if (item.from_account != own_account) batch.pending_consent = true;
    batch.items.push_back(std::move(item));
  }
  return batches;
}

Json mailbox_batches_json(const std::vector<MailboxBatch>& batches) {
  Json out = Json::array();
  for (const auto& b : batches) {
    Json items = Json::array();
    for (const auto& i : b.items) {
      Json row = Json::object();
      row["item_id"] = i.item_id;
      row["from_account"] = i.from_account;
      row["size"] = i.size_bytes;
      row["expires_at"] = i.expires_at;
      items.push_back(std::move(row));
    }
    Json row = Json::object();
    row["batch_ref"] = b.batch_ref;
    row["from_account"] = b.from_account;
    row["items"] = std::move(items);
    row["batch_total"] = b.batch_total ? Json(*b.batch_total) : Json(nullptr);
    row["pending_consent"] = b.pending_consent;
    row["group_id"] = b.group_id ? Json(*b.group_id) : Json(nullptr);
    out.push_back(std::move(row));
  }
  return out;
}

}  // namespace pn::desktop::commands
