#pragma once
// The account commands whose bodies live beside accounts.cpp: the server
// roster, revocation and usage, the e-mail handles, deletion and sign-out
// (account_server.cpp), and the local discard, wipe and rename
// (account_local.cpp), the mailbox (account_mailbox.cpp). accounts.cpp lists
// them in its rows.

#include <boost/asio/awaitable.hpp>

#include "commands/command.hpp"
#include "services/account_link/server_base.hpp"

namespace pn::desktop::commands {

Json link_status_json(const LinkStatus& link);

asio::awaitable<Outcome> get_server_roster(CommandCtx c);
asio::awaitable<Outcome> revoke_device_on_server(CommandCtx c);
asio::awaitable<Outcome> remove_device(CommandCtx c);
asio::awaitable<Outcome> account_usage(CommandCtx c);

asio::awaitable<Outcome> request_handle_otp(CommandCtx c);
asio::awaitable<Outcome> verify_handle_otp(CommandCtx c);
asio::awaitable<Outcome> resolve_handle(CommandCtx c);
asio::awaitable<Outcome> request_change_primary_otp(CommandCtx c);
asio::awaitable<Outcome> set_primary_handle(CommandCtx c);
asio::awaitable<Outcome> request_remove_handle_otp(CommandCtx c);
asio::awaitable<Outcome> remove_handle(CommandCtx c);

asio::awaitable<Outcome> request_delete_account_otp(CommandCtx c);
asio::awaitable<Outcome> delete_account(CommandCtx c);
asio::awaitable<Outcome> sign_out_everywhere(CommandCtx c);

asio::awaitable<Outcome> wipe_account(CommandCtx c);
asio::awaitable<Outcome> discard_unclaimed_account(CommandCtx c);
asio::awaitable<Outcome> set_device_display_name(CommandCtx c);

asio::awaitable<Outcome> list_mailbox(CommandCtx c);
asio::awaitable<Outcome> fetch_mailbox_item(CommandCtx c);
asio::awaitable<Outcome> send_via_mailbox(CommandCtx c);
// The MIME type a mailbox send gives a file name, and the name it sends for a path.
std::string mailbox_mime_type(std::string_view file_name);
std::string mailbox_file_name(const std::string& file_path);

// Runs a body that answers JSON on its own offload thread.
asio::awaitable<Outcome> run_offloaded_json(std::function<Result<Json>()> body);

}  // namespace pn::desktop::commands
