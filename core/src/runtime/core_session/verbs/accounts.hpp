#pragma once
// What the account, identity, avatar, recovery, device-removal, presence
// and signalling commands and the tools reach of the session: the services'
// verbs, the self-healing client and the records those verbs take, not the
// services.

#include "runtime/core_session/core_session.hpp"
#include "session/account/account_verbs.hpp"
#include "session/account/avatar.hpp"
#include "session/account/wipe.hpp"
#include "session/account_change/account_changes.hpp"
#include "session/account_move/device_removal.hpp"
#include "services/account_link/revoked_link.hpp"
#include "services/account_link/server_heal.hpp"
#include "session/account_server/server_verbs.hpp"
#include "session/signal/signal_verbs.hpp"
