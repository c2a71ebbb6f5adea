/*
 * Talks to the server on behalf of a pass, through the two functions in SyncServer.
 * build_push_batch asks held_back which new names must wait, signs and sends the rest as one
 * batch, then uses pull_fields and merge_pulled to bring the store up to date. The SyncStore is
 * the shared state: server_keys from the latest pull decides how much room the next push has, so a
 * pull should come before a push.
 */
#include "services/account_link/sync/sync_push.hpp"

#include <algorithm>

#include "domain/crypto/server_contract.hpp"
#include "obs/log/log.hpp"
#include "obs/log/targets.hpp"

namespace pn::account_link::sync {

namespace asio = boost::asio;

namespace {

bool is_device_avatar(std::string_view name) { return name.starts_with("device.") && name.ends_with(".avatar"); }

// Name plus JSON text, used for ordering alone; a name without a field counts just its own length.
std::size_t value_size(const SyncStore& store, const std::string& name) {
  auto it = store.fields.find(name);
  return name.size() + (it == store.fields.end() ? 0 : it->second.value.dump().size());
}

std::string sign(const Identity& id, const std::string& message) {
  return server_contract::sign_base64(crypto::as_bytes(message), id.signing_seed.span());
}

}  // namespace

// These names take their slots before other new names and are never held back, even when that
// takes the batch over the cap.
bool is_mandatory(std::string_view name) {
  return name.starts_with("x25519.") || name.starts_with("x25519sig.") || name == "profile.username" ||
         name == "profile.emails";
}

std::set<std::string> held_back(const SyncStore& store) {
  std::size_t mandatory = 0;
  std::vector<std::string> discretionary;
  for (const auto& name : store.dirty) {
    // A name the server already holds is an update and takes no new slot, so it is never held
    // back.
    if (store.server_keys.contains(name)) continue;
    if (is_mandatory(name)) ++mandatory;
    else discretionary.push_back(name);
  }
  // Sets who gets the free slots: device avatars last, then smaller values first, then by name.
  // The tail of this order is what waits.
  std::stable_sort(discretionary.begin(), discretionary.end(), [&](const std::string& a, const std::string& b) {
    const bool av = is_device_avatar(a), bv = is_device_avatar(b);
    if (av != bv) return !av;
    const std::size_t as = value_size(store, a), bs = value_size(store, b);
    if (as != bs) return as < bs;
    return a < b;
  });
  const std::size_t stored = store.server_keys.size();
  // With 250 names stored, 6 slots are free; 2 mandatory names leave 4, so of 7 discretionary ones
  // 4 go and 3 are held. Both guards avoid an unsigned subtraction below zero when the server is
  // at or over the cap or the mandatory names fill the room.
  const std::size_t room = stored <= kServerFieldCap ? kServerFieldCap - stored : 0;
  const std::size_t go = mandatory >= room ? 0 : std::min(discretionary.size(), room - mandatory);
  std::set<std::string> held(discretionary.begin() + static_cast<std::ptrdiff_t>(go), discretionary.end());

  const log::Fields fields{{"stored", std::to_string(stored)},
                           {"batch", std::to_string(store.dirty.size())},
                           {"cap", std::to_string(kServerFieldCap)},
                           {"held", std::to_string(held.size())}};
  // True when holding back cannot help: with 255 stored, 2 mandatory and 3 discretionary names,
  // all 3 are held and the total is still 257.
  if (mandatory + discretionary.size() + stored - held.size() > kServerFieldCap)
    log::error(log_targets::svc_account_link, fields,
               "account sync store leaves NO room even with every discretionary field held back — the server "
               "refuses this push and every retry whole. Only a prune can fix it");
  else if (!held.empty())
    log::warn(log_targets::svc_account_link, fields,
              "sync field cap: holding new fields back to keep the batch acceptable; they stay dirty and ride a "
              "later push");
  return held;
}

asio::awaitable<server_api::ServerResult<std::vector<server_api::SyncGetField>>> pull_fields(const SyncServer& server,
                                                                                             const Identity& id,
                                                                                             std::int64_t ts) {
  server_api::SignedHeaders first{id.device_id, sign(id, server_api::ops::sync_pull_message(id.account_id, ts)), ts};
  auto got = co_await server.get_fields(id.account_id, std::move(first));
  // Errors other than clock skew go straight back to the caller, as does whatever the second
  // attempt returns.
  if (got || got.error().kind != ServerApiError::Kind::ClockSkew) co_return got;
  const std::int64_t server_ts = got.error().server_epoch;
  log::debug(log_targets::svc_account_link, {{"server_ts", std::to_string(server_ts)}},
             "sync pull refused as stale; retrying once at the server's time");
  // The signature covers the timestamp, so the new time needs a new signature and not just a
  // changed header.
  server_api::SignedHeaders again{id.device_id, sign(id, server_api::ops::sync_pull_message(id.account_id, server_ts)), server_ts};
  co_return co_await server.get_fields(id.account_id, std::move(again));
}

void merge_pulled(SyncStore& store, const std::vector<server_api::SyncGetField>& pulled) {
  // Names gone from the server leave server_keys here, but a field already in the store stays
  // there.
  store.server_keys.clear();
  for (const auto& f : pulled) {
    store.server_keys.insert(f.field);
    VersionedField incoming{f.value, f.revision > 0 ? static_cast<std::uint64_t>(f.revision) : 0, f.updated_at,
                            f.writer};
    // A new name is taken as it came. Otherwise the held field is passed as the local side, so it
    // survives a complete tie.
    auto it = store.fields.find(f.field);
    if (it == store.fields.end()) store.fields.emplace(f.field, std::move(incoming));
    else it->second = VersionedField(versioned_field::merge(it->second, incoming));
  }
}

asio::awaitable<server_api::ServerResult<std::set<std::string>>> build_push_batch(const SyncServer& server,
                                                                                 const Identity& id,
                                                                                 SyncStore& store,
                                                                                 std::int64_t now_s) {
  std::set<std::string> pushed;
  // With nothing dirty this is a plain pull that returns an empty set.
  if (!store.dirty.empty()) {
    const std::set<std::string> held = held_back(store);
    std::vector<server_api::SyncFieldWrite> records;
    for (const auto& name : store.dirty) {
      if (held.contains(name)) continue;
      auto it = store.fields.find(name);
      // A dirty name without a field cannot be sent; it is not reported as pushed either.
      if (it == store.fields.end()) continue;
      records.push_back({name, it->second.value, static_cast<std::int64_t>(it->second.rev), it->second.ts});
      pushed.insert(name);
    }
    // Signed over the records exactly as they are sent, and before they are moved into the call.
    const std::string sig = sign(id, server_api::ops::sync_push_message(id.account_id, records));
    auto put = co_await server.put_fields(id.account_id, id.device_id, sig, std::move(records));
    if (!put) {
      if (put.error().server_code == "sync_field_limit") {
        // Learn what the server holds now, so the next pass counts right.
        auto pulled = co_await pull_fields(server, id, now_s);
        if (pulled) merge_pulled(store, *pulled);
      }
      // The push's own error is returned whether or not the extra pull worked, and store.dirty is
      // left as it was.
      co_return std::unexpected(std::move(put.error()));
    }
    // What was sent is no longer dirty; the names held back are all that remain.
    store.dirty = held;
  }
  // If this pull fails, the caller gets an error although the push went through. It then keeps its
  // dirty marks, and the next pass compares those values with what the server holds by then.
  auto pulled = co_await pull_fields(server, id, now_s);
  if (!pulled) co_return std::unexpected(std::move(pulled.error()));
  merge_pulled(store, *pulled);
  co_return pushed;
}

}  // namespace pn::account_link::sync
