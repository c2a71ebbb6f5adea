#pragma once
// Gives the control seal the pairing service's records as lane keys.

namespace pn {
class CoreSession;
namespace core_session {

void install_seal_pairing_keys(CoreSession& s);

}  // namespace core_session
}  // namespace pn
