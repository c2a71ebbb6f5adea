#include <algorithm>
#include <set>
#include <sstream>

#include <gtest/gtest.h>

#include "commands/mod.hpp"
#include "support/harness.hpp"

namespace pn::desktop {
namespace {

// The page's command vocabulary in registration order: S a synchronous
// command, A and the owning subsystem an asynchronous one.
constexpr const char* kVocabulary[] = {
    "core_version S, get_init_state S, debug_snapshot S, new_core A11, create_account A20, get_account_id S, get_device_id S, get_self_cert S, has_account S, wipe_account A20",
    "discard_unclaimed_account A20, sign_out_everywhere A20, request_delete_account_otp A20, delete_account A20, can_enroll S, get_os_device_name S, set_device_display_name A20, set_user_avatar_preset A20, set_device_avatar_preset A20, clear_user_avatar A20",
    "clear_device_avatar A20, avatar_photo_pick A20, keystore_backend S, tls_cert_fingerprint S, list_devices S, start_discovery A11, stop_discovery A11, is_discovering S, start_enrollment_offer A16, enrollment_offer_qr S",
    "enrollment_offer_code S, stop_enrollment_offer A16, cancel_enrollment_join S, approve_joiner A16, start_enroll_discovery A16, stop_enroll_discovery A16, begin_enrollment_from_qr A16, begin_enrollment_from_code A16, start_enrollment_offer_ble A16, enrollment_offer_ble_qr S",
    "approve_joiner_ble A16, stop_enrollment_offer_ble S, begin_enrollment_over_ble_qr A16, begin_enrollment_over_ble A16, register_enrollment_listener S, invite_device_to_account A16, accept_enrollment_invite A16, decline_enrollment_invite A16, read_file_meta A11, get_download_dir S",
    "set_download_dir A11, create_send_session A11, create_nearby_send_session A11, set_send_file_path S, set_send_file_paths S, start_transfer A11, pause_transfer A11, resume_transfer A11, cancel_transfer A11, choose_transfer_path A11",
    "retry_transfer A11, decline_transfer A11, start_receiver A11, stop_receiver A11, accept_incoming A11, get_committed_offset S, register_nearby_listeners S, get_nearby_device_id S, get_nearby_tls_fingerprint S, is_nearby_visible S",
    "is_nearby_discovering S, set_nearby_visible A11, start_nearby_discovery A11, stop_nearby_discovery A11, get_pairing_qr A11, begin_pairing A11, begin_pairing_from_qr A11, confirm_pairing_sas A11, cancel_pairing A11, accept_nearby_incoming A11",
    "reject_incoming A11, quick_share_show A11, quick_share_cancel S, quick_share_begin_from_scan A11, quick_share_begin_from_code A11, quick_share_confirm_sas A11, end_quick_share S, set_ble_visible S, start_ble_control A16, stop_ble_control A16",
    "ble_plane_state S, ble_begin_connect S, begin_pairing_over_ble A11, create_nearby_send_session_ble A11, register_unified_listeners S, register_peer_phase_listener S, peer_wifi_capabilities S, respond_peer_wifi_consent S, open_wifi_settings A11, local_path_offers S",
    "list_unified_devices S, unpair_device A11, retry_connect A11, set_app_foreground S, set_signal_server A20, clear_signal_server S, set_server_url S, register_with_server A20, account_usage A20, server_link_status S",
    "revoke_device_on_server A20, get_server_roster A20, request_handle_otp A20, verify_handle_otp A20, set_primary_handle A20, request_change_primary_otp A20, request_remove_handle_otp A20, remove_handle A20, resolve_handle A20, reveal_recovery_phrase A20",
    "confirm_recovery_phrase A20, request_recovery_otp A20, recover_account A20, recovery_phrase_status S, sync_now A20, send_via_mailbox A20, list_mailbox A20, fetch_mailbox_item A20, register_friend_listener S, claim_username A23",
    "resolve_user A23, send_friend_request A23, list_friend_requests A23, respond_friend_request A23, friends_snapshot S, list_friends A23, unfriend A23, block_user A23, unblock_user A23, send_to_friend A23",
    "set_friend_device_acl A23, get_friend_device_acl A23, set_friend_auto_accept A23, list_friend_devices A23, send_to_friend_device A23, send_to_friend_via_mailbox A23, list_mailbox_batches A23, decline_mailbox_batch A23, list_groups A23, refresh_groups A23",
    "create_group A23, update_group A23, delete_group A23, leave_group A23, send_to_group A23, start_presence_heartbeat S, stop_presence_heartbeat S, register_transfer_offer_listener S, create_transfer_offer A23, create_transfer_offer_to_device A23",
    "cancel_transfer_offer A23, respond_transfer_offer A23, respond_transfer_offer_to_device A23, send_offer_files_via_mailbox A23, retry_offer_send A23, list_transfer_history S, register_clipboard_listener S, clipboard_set_enabled A27, clipboard_is_enabled S, clipboard_files_auto_sync S",
    "clipboard_set_files_auto_sync S, clipboard_history S, clipboard_history_text S, clipboard_history_set_pinned S, clipboard_history_delete S, clipboard_copy_entry_to_device A27, clipboard_save_pick A27, saved_file_exists A27, open_path A27, reveal_in_folder A27",
    "storage_usage A27, clear_staged_cache A27, set_auto_delete_days A27, auto_delete_days S, transfer_history_delete A27, transfer_history_clear A27, auto_lock_minutes S, set_auto_lock_minutes A27, app_pin_set S, set_app_pin A27",
    "clear_app_pin A27, verify_app_pin A27, read_receipts S, set_read_receipts A27, presence_online S, set_presence_online A27, mark_transfer_seen A27, remove_device A27, get_run_in_background S, set_run_in_background S",
    "permission_status S, open_system_settings S, open_grant_settings S, grant_settings_supported S, firewall_status A27, firewall_open_ports A27, open_firewall_settings S, share_create A27, share_list S, share_revoke A27",
    "open_external S, take_deep_link S, clipboard_copy_text S, stage_text A27, clipboard_read_text A27, os_notify A27, error_journal_read S, error_journal_append S, error_journal_path S, set_journal_level S",
    "journal_level S, confirm_enrollment_sas A16"
};

struct Expected {
  std::string name;
  CommandKind kind;
  int owner;
};

std::vector<Expected> expected_table() {
  std::vector<Expected> out;
  for (const char* line : kVocabulary) {
    std::stringstream in{std::string(line)};
    std::string item;
    while (std::getline(in, item, ',')) {
      std::stringstream words(item);
      std::string name, kind;
      words >> name >> kind;
      out.push_back({name, kind == "S" ? CommandKind::Sync : CommandKind::Async,
                     kind == "S" ? 6 : std::stoi(kind.substr(1))});
    }
  }
  return out;
}

TEST(CommandTable, HoldsEveryCommandInRegistrationOrderWithItsKindAndOwner) {
  const auto expected = expected_table();
  ASSERT_EQ(expected.size(), 222u);
  const auto table = command_table();
  ASSERT_EQ(table.size(), expected.size());
  for (std::size_t i = 0; i < table.size(); ++i) {
    SCOPED_TRACE(expected[i].name);
    EXPECT_EQ(table[i].spec.name, expected[i].name) << "position " << i + 1;
    EXPECT_EQ(table[i].spec.kind, expected[i].kind);
    EXPECT_EQ(table[i].spec.owner, expected[i].owner);
    // The handler matches the kind.
    EXPECT_EQ(table[i].sync != nullptr, expected[i].kind == CommandKind::Sync);
    EXPECT_EQ(table[i].async != nullptr, expected[i].kind == CommandKind::Async);
  }
  const auto sync = std::count_if(table.begin(), table.end(), [](const CommandEntry& e) {
    return e.spec.kind == CommandKind::Sync;
  });
  EXPECT_EQ(sync, 79);
  EXPECT_EQ(static_cast<long>(table.size()) - sync, 143);
}

TEST(CommandTable, NamesAreUniqueSnakeCaseOfEightToThirtyTwoCharacters) {
  std::set<std::string_view> seen;
  for (const auto& e : command_table()) {
    SCOPED_TRACE(std::string(e.spec.name));
    EXPECT_TRUE(seen.insert(e.spec.name).second);
    EXPECT_GE(e.spec.name.size(), 8u);
    EXPECT_LE(e.spec.name.size(), 32u);
    EXPECT_TRUE(std::all_of(e.spec.name.begin(), e.spec.name.end(),
                            [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_'; }));
  }
}

TEST(CommandTable, OnlyTheThreeArgumentlessArmsDropTheirArguments) {
  std::set<std::string_view> dropped;
  for (const auto& e : command_table())
    if (e.resolver_only) dropped.insert(e.spec.name);
  EXPECT_EQ(dropped, (std::set<std::string_view>{"open_wifi_settings", "firewall_status", "firewall_open_ports"}));
}

TEST(CommandTable, NamesMatchByTheirExactBytes) {
  ASSERT_NE(find_command("core_version"), nullptr);
  for (const char* near : {"Core_version", "core_version ", " core_version", "core-version", "core_versio", ""})
    EXPECT_EQ(find_command(near), nullptr) << near;
  const auto* one = find_command("set_send_file_path");
  const auto* many = find_command("set_send_file_paths");
  ASSERT_NE(one, nullptr);
  ASSERT_NE(many, nullptr);
  EXPECT_NE(one, many);
  EXPECT_EQ(one->spec.name, "set_send_file_path");
  EXPECT_EQ(many->spec.name, "set_send_file_paths");
}

}  // namespace
}  // namespace pn::desktop
