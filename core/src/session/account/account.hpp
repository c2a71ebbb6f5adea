#pragma once
// The account services as the other families take them: the roster
// refresh, the registration and the escrow's re-wrap, each a narrow
// interface of its own.

#include "session/account/escrow_rewrap.hpp"
#include "session/account/registration.hpp"
#include "session/account/roster_refresh.hpp"
