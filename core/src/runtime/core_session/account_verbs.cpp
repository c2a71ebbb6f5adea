// The session's verbs of the account family (the account server and the
// account link, the account services, the revocations, the signalling
// client and presence): each forwards to its service.
#include "runtime/core_session/core_session.hpp"
#include "session/account/account_service.hpp"
#include "session/account_server/account_server.hpp"
#include "session/revocation/revocation_service.hpp"
#include "session/offers/offer_lanes.hpp"
#include "session/offers/read_receipt.hpp"
#include "session/peers/peers_service.hpp"
#include "session/settings/app_pin.hpp"
#include "session/settings/settings_service.hpp"
#include "session/share/share_links_service.hpp"
#include "session/signal/signal_service.hpp"

namespace pn {

// ---- the account server and the account link -----------------------------------------

// A request refused as revoked is never followed by a status that says
// this device is still linked.
LinkStatus CoreSession::server_link_status() { return account_server_->status(); }
// The link's own record (base URL, synced fields, changes to its state) is read through
// link_book_, while the status and the escrow server come from account_server_.
Result<std::string> CoreSession::server_base_url() { return link_book_->base_url(); }
// The callback edits the LinkState it is handed in place and answers with a bool; it is passed on
// as it is, and the book's result comes back unchanged, so an error stays distinct from a plain
// false.
Result<bool> CoreSession::change_server_link(const std::function<bool(LinkState&)>& change) {
  return link_book_->change(change);
}
std::optional<std::string> CoreSession::synced_field(const std::string& name) { return link_book_->synced_field(name); }
std::shared_ptr<recovery::EscrowServer> CoreSession::escrow_server() const { return account_server_->escrow_server(); }

// ---- the account services -----------------------------------------------------------

Status CoreSession::sync_fields() { return account_->sync_fields(); }
// Goes to server_fields(), not to the sync that sync_fields() runs; what comes back is a set of
// strings with no error channel.
std::set<std::string> CoreSession::sync_server_fields() { return account_->server_fields(); }
Result<LinkStatus> CoreSession::register_with_server() { return account_->register_with_server(); }
Result<std::string> CoreSession::resolve_user(const std::string& handle) { return account_->resolve_user(handle); }
std::string CoreSession::resolve_device_ref(const std::string& text) { return account_->resolve_device_ref(text); }
Result<VerifiedRoster> CoreSession::refresh_server_roster() { return account_->refresh_server_roster(); }
Result<std::map<std::string, std::array<std::uint8_t, 32>>> CoreSession::collect_device_keys(
    const std::set<std::string>& wanted) {
  return account_->collect_device_keys(wanted);
}
// Folds the service's Result<bool> into one bool: an error gives false, a success holding false
// gives false, and only a success holding true gives true. A caller here cannot tell a failure
// from "nothing applied".
bool CoreSession::apply_profile_field(const std::string& name, const std::string& value) {
  auto r = account_->apply_profile_field(name, value);
  return r && *r;
}
// Makes the same service call as publish_profile_change() below but keeps the Result, for callers
// that must tell an error from a false.
Result<bool> CoreSession::publish_profile_change_checked(const std::string& name, const std::string& value) {
  return account_->publish_profile_change(name, value);
}
// The short form of the checked verb above: r && *r turns both an error and a successful false
// into false, and the error's text is dropped.
bool CoreSession::publish_profile_change(const std::string& name, const std::string& value) {
  auto r = account_->publish_profile_change(name, value);
  return r && *r;
}
Status CoreSession::set_avatar_value(const std::string& field, const std::string& value) {
  return account_->set_avatar_value(field, value);
}
Result<std::string> CoreSession::device_avatar_key(const std::string& device_id) {
  return account_->device_avatar_key(device_id);
}

// ---- the settings and the history's retention --------------------------------------

std::pair<std::filesystem::path, std::uint8_t> CoreSession::download_dir() { return settings_->download_dir(); }
// Takes the directory and its flag together, the same pair that download_dir() returns, so one is
// not set without the other.
Status CoreSession::set_download_dir(const std::filesystem::path& dir, std::uint8_t flag) {
  return settings_->set_download_dir(dir, flag);
}

bool CoreSession::presence_online() { return settings_->presence_online(); }
bool CoreSession::read_receipts_enabled() { return settings_->read_receipts_enabled(); }
// An empty optional and a stored 0 are different answers here; test has_value() before using the
// number. The setter below takes the same form.
std::optional<std::uint32_t> CoreSession::auto_lock_minutes() { return settings_->auto_lock_minutes(); }
bool CoreSession::app_pin_is_set() { return settings_->app_pin_is_set(); }
AppPrefs CoreSession::app_settings() { return settings_->app_settings(); }
// The callback changes the AppPrefs in place, so a caller touches just the fields it means to
// change and need not build a whole record from an earlier read.
Status CoreSession::update_app_settings(const std::function<void(AppPrefs&)>& change, bool notify) {
  return settings_->update_app_settings(change, notify);
}
Status CoreSession::set_read_receipts(bool on) { return settings_->set_read_receipts(on); }
Status CoreSession::set_auto_lock_minutes(std::optional<std::uint32_t> minutes) {
  return settings_->set_auto_lock_minutes(minutes);
}
// One entry for both setting and clearing: a record sets the PIN and an empty optional removes it,
// which is how clear_app_pin() uses the service.
Status CoreSession::set_app_pin(std::optional<PinRecord> pin) { return settings_->set_app_pin(std::move(pin)); }
// Returns nothing, so a caller learns neither whether the callback ran nor whether its change was
// kept.
void CoreSession::record_pin_verification(const std::function<void(PinRecord&)>& change) {
  settings_->record_pin_verification(change);
}
Status CoreSession::set_presence_online(bool on) { return settings_->set_presence_online(on); }

std::optional<std::uint32_t> CoreSession::auto_delete_days() { return settings_->auto_delete_days(); }
Status CoreSession::set_auto_delete_days(std::optional<std::uint32_t> days) {
  return settings_->set_auto_delete_days(days);
}

// Also run on each foreground edge that on_app_foreground() carries through to its repairs; it
// reports no status, in contrast to the clear and delete verbs below.
void CoreSession::sweep_transfer_history() { settings_->sweep_history(); }
Status CoreSession::clear_transfer_history() { return settings_->clear_history(); }
Status CoreSession::delete_transfer_record(const std::string& id) { return settings_->delete_history_record(id); }
// The record is taken by value and moved on: a caller that still needs its own passes a copy, one
// that is done with it moves it in.
Status CoreSession::upsert_transfer_record(TransferHistoryRecord record) {
  return settings_->upsert_history_record(std::move(record));
}

// The service answers in two layers: an error, a success with no value, or a success with a value.
// The first is returned, the second ends quietly with success, and only the third starts a read
// receipt to the sender.
Status CoreSession::mark_transfer_seen(const std::string& id) {
  // Marking comes first because the receipt is built from what it returns; a failed mark therefore
  // sends nothing.
  auto marked = settings_->mark_history_seen(id);
  if (!marked) return fail(marked.error());
  // No value means there is nobody to tell, so the call succeeds without a receipt.
  if (!*marked) return {};
  // Back to the sender over the offers' LAN and relay lanes.
  read_receipt::start_for_seen(read_receipts_enabled(), *peers_, weak_from_this(), offer_lanes_, **marked,
                               ControlMessage(control::TransferSeen{id}));
  // Success here speaks for the mark alone: the outcome of the receipt is not waited for or
  // reported.
  return {};
}

// Builds the record from the text before touching the settings, so a text that new_pin_record()
// refuses leaves the stored PIN as it was and its error goes to the caller.
Status CoreSession::set_app_pin_text(const std::string& pin) {
  auto record = settings::new_pin_record(pin);
  if (!record) return fail(record.error());
  return settings_->set_app_pin(std::move(*record));
}
Status CoreSession::clear_app_pin() { return settings_->set_app_pin(std::nullopt); }
// Two layers again: an error means the check could not be carried out, while a successful false
// means it was carried out and answered no.
Result<bool> CoreSession::verify_app_pin(const std::string& pin) { return settings_->verify_app_pin(pin); }

// ---- share links ---------------------------------------------------------------------

Result<share::ShareCreated> CoreSession::create_share_link(const std::vector<std::string>& paths) {
  return shares_->create(paths);
}
Status CoreSession::revoke_share_link(const std::string& share_id) { return shares_->revoke(share_id); }
void CoreSession::set_share_listener(std::shared_ptr<share::ShareListener> listener) {
  shares_->set_listener(std::move(listener));
}
// Hands out a reference to the service's own pointer; copy the shared_ptr to keep the links beyond
// the life of the session.
const std::shared_ptr<share::ShareLinks>& CoreSession::share_links() const { return shares_->links(); }

// ---- the roster ---------------------------------------------------------------------

Result<std::shared_ptr<RosterStore>> CoreSession::roster() { return roster_->store(); }
Result<std::vector<DeviceCert>> CoreSession::roster_snapshot() { return roster_->snapshot(); }
std::vector<std::pair<std::string, std::string>> CoreSession::roster_cert_ids() { return roster_->cert_ids(); }
void CoreSession::set_roster_listener(std::shared_ptr<RosterListener> listener) {
  roster_->set_listener(std::move(listener));
}
void CoreSession::notify_roster_listener() { roster_->roster_changed(); }

// ---- the revocations ----------------------------------------------------------------

std::set<std::string> CoreSession::revoked_devices() { return revocations_->revoked(); }
void CoreSession::release_deferred_revocations() { revocations_->release_deferred(); }

// ---- signalling and presence ----------------------------------------------------------

Presence* CoreSession::presence() { return signal_.get(); }

// Without a signalling service there is nothing to reconcile, so the call does nothing;
// signal_client() below answers null in the same case.
void CoreSession::reconcile_same_account_presence() {
  if (signal_) signal_->reconcile_same_account_presence();
}

std::shared_ptr<SignalClient> CoreSession::signal_client() { return signal_ ? signal_->signal_client() : nullptr; }

void CoreSession::clear_signal_server() { signal_->clear_server(); }

// Calls set_server_url(), where set_signal_server() below calls restart_at() with the same kind of
// URL; the two verbs are not interchangeable.
Status CoreSession::set_signal_server_url(const std::string& url) { return signal_->set_server_url(url); }

Status CoreSession::set_signal_server(const std::string& url) { return signal_->restart_at(url); }

// A success may still hold no handle, so callers check the Result first and then the optional
// inside it before using the anchor.
Result<std::optional<ControlTransportHandle>> CoreSession::open_server_anchor(const std::string& peer) {
  return signal_->open_server_anchor(peer);
}

Result<std::optional<ControlTransportHandle>> CoreSession::open_same_account_server_anchor(const std::string& peer) {
  return signal_->open_same_account_server_anchor(peer);
}

}  // namespace pn
