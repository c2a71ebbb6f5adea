#pragma once
// The page's send-session commands: open a session to a device for a list
// of files, set the files' local paths, run the transfer, pause, resume and
// cancel it. Each session lives in CoreState's send table meanwhile.

#include <boost/asio/awaitable.hpp>

#include "commands/command.hpp"
#include "commands/file_args.hpp"
#include "commands/file_paths.hpp"
#include "domain/pn_error.hpp"
#include "domain/record/stores.hpp"

namespace pn::desktop::commands {

asio::awaitable<Outcome> create_send_session(CommandCtx c);
asio::awaitable<Outcome> create_nearby_send_session(CommandCtx c);
asio::awaitable<Outcome> create_nearby_send_session_ble(CommandCtx c);
Outcome set_send_file_path(CommandCtx& c);
Outcome set_send_file_paths(CommandCtx& c);
asio::awaitable<Outcome> start_transfer(CommandCtx c);
asio::awaitable<Outcome> pause_transfer(CommandCtx c);
asio::awaitable<Outcome> resume_transfer(CommandCtx c);
asio::awaitable<Outcome> cancel_transfer(CommandCtx c);
// The receiver's committed point of one file; on the sending side the peer
// is asked and the call blocks up to 10 s.
Outcome get_committed_offset(CommandCtx& c);

}  // namespace pn::desktop::commands
