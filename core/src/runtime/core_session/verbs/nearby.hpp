#pragma once
// What the nearby, pairing, quick share, send, receive, transfer and
// enrollment commands, the shell's exit and the tools reach of the
// session: the services' verbs and the records they take (nearby
// discovery's, with its visibility and scan verbs, and, for the tools, the
// pair-state exchange's too), not the services.

#include "runtime/core_session/core_session.hpp"
#include "runtime/core_session/verbs/nearby_discovery.hpp"
#include "session/enroll/enroll_verbs.hpp"
#include "session/nearby_lan/nearby_lan_verbs.hpp"
#include "session/nearby_send/send_verbs.hpp"
#include "session/pair_state/pair_state_verbs.hpp"
#include "session/pairing/pairing_verbs.hpp"
#include "session/path_guidance/guidance_verbs.hpp"
#include "session/quick_share/quick_share_verbs.hpp"
#include "session/receive_drivers/receive_verbs.hpp"
