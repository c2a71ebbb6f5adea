#pragma once
// What the friend, group, mailbox, offer and share commands and the tools
// reach of the session: the services' verbs, who a device is, and the group
// send and the offer's mailbox fallback the commands run over their hosts;
// not the services.

#include "runtime/core_session/core_session.hpp"
#include "session/friends/friends_verbs.hpp"
#include "session/groups/group_send.hpp"
#include "session/groups/groups_verbs.hpp"
#include "session/mailbox/mailbox_verbs.hpp"
#include "session/mailbox/offer_fallback.hpp"
#include "session/offers/offer_verbs.hpp"
#include "session/offers/send_record.hpp"
#include "session/peers/peers.hpp"
#include "session/share/share_verbs.hpp"
