#pragma once
// Gives discovery's pairing flow the pairing service (the addresses an
// announce or a verified contact named for a device, and the initiator of a
// scanned pairing code), and the pairing service the nearby visibility that
// gates inbound pairing hellos.

namespace pn {
class CoreSession;
namespace core_session {

void install_pairing_flow_hooks(CoreSession& s);

}  // namespace core_session
}  // namespace pn
