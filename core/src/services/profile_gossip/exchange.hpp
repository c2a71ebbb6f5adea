#pragma once
// One profile-sync exchange with a sibling over a dialled control transport:
// the same-account key exchange, the channel sealed, our fields out, the
// sibling's fields back. One message each way.

#include <chrono>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "domain/crypto/primitives.hpp"
#include "domain/pn_error.hpp"
#include "domain/wire/control/account_messages.hpp"
#include "platform/clock/clock.hpp"
#include "ports/transports/control_transport.hpp"
#include "services/account_link/link_state.hpp"
#include "services/sessions/outbound/cert_kex.hpp"

namespace pn::profile_gossip {

using Fields = std::vector<control::ProfileField>;

struct SyncReply {
  std::string peer_device_id;  // as the key exchange proved it
  Fields fields;
};

// The initiator's body, without a limit of its own.
boost::asio::awaitable<Result<SyncReply>> run_profile_sync_exchange(ControlTransportHandle transport,
                                                                    outbound::KexIdentity identity, Fields ours,
                                                                    Clock& clock,
                                                                    crypto::RandomSource& random = crypto::os_random());

// run_profile_sync_exchange within `budget`; `peer` (the device dialled)
// names it in the time-out's text.
boost::asio::awaitable<Result<SyncReply>> run_within_budget(ControlTransportHandle transport,
                                                            outbound::KexIdentity identity, Fields ours, Clock& clock,
                                                            std::chrono::milliseconds budget, std::string peer,
                                                            crypto::RandomSource& random = crypto::os_random());

// "10s", "9.75s": a duration as a number of seconds and the letter s.
std::string short_duration(std::chrono::milliseconds d);

Fields to_wire(const std::vector<ProfileFields::Entry>& entries);
std::vector<ProfileFields::Entry> from_wire(const Fields& fields);

}  // namespace pn::profile_gossip
