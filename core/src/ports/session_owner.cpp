/*
 * Keeps the installed owner weakly under the slot's mutex, so holding the slot never prolongs the
 * owner's life.
 */
#include "ports/session_owner.hpp"

namespace pn {

void UnifiedHookSlot::set(std::weak_ptr<SessionOwner> owner) { *hook_.lock() = std::move(owner); }

// The first lock() takes the mutex, the second upgrades the weak pointer; null once the owner is
// gone.
std::shared_ptr<SessionOwner> UnifiedHookSlot::get() { return hook_.lock()->lock(); }

}  // namespace pn
