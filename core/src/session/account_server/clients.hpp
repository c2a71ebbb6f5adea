#pragma once
// The account server as the other families take it, each a narrow
// interface of its own: the self-healing client handed out per use, the
// link, the registration and the park as the account services and the
// commands take them, the link following the identity's account, and the
// roster seam the account services answer.

#include "session/account_server/account_follow.hpp"
#include "session/account_server/server.hpp"
#include "session/account_server/server_clients.hpp"
#include "session/account_server/server_verbs.hpp"
