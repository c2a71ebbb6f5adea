#pragma once
// The receiver commands (start, stop, accept_incoming) and the answers to an
// incoming nearby session's consent card (accept, reject).

#include "commands/command.hpp"

namespace pn::desktop::commands::receiver {

asio::awaitable<Outcome> start_receiver(CommandCtx c);
asio::awaitable<Outcome> stop_receiver(CommandCtx c);
asio::awaitable<Outcome> accept_incoming(CommandCtx c);
asio::awaitable<Outcome> accept_nearby_incoming(CommandCtx c);
asio::awaitable<Outcome> reject_incoming(CommandCtx c);

}  // namespace pn::desktop::commands::receiver
