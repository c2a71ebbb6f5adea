/*
 * Turns a failure into its display text and into the core's error, each by a switch over the kind.
 * Most refusals reuse the display text as their message.
 */
#include "services/friends/service_error.hpp"

#include <fmt/format.h>

namespace pn::friends {

std::string ServiceError::display() const {
  switch (kind) {
    case Kind::Server: return server.display();
    case Kind::PinMismatch: return fmt::format("pin mismatch for account {}: refusing to re-pin friend identity", account);
    case Kind::NotAFriend: return fmt::format("account {} is not a friend", account);
    case Kind::PubkeyMismatch: return fmt::format("account id {} does not match served pubkey (got {})", account, detail);
    case Kind::FriendKeyDecode: return fmt::format("friend key decode error: {}", detail);
    case Kind::ContactStoreFull: return fmt::format("contact store full (max {})", max);
  }
  // Reached only when `kind` holds a value outside the enumeration.
  return {};
}

PnError ServiceError::to_pn_error() const {
  switch (kind) {
    // Qualified because the member of the same name would hide the free function.
    case Kind::Server: return pn::to_pn_error(server);
    case Kind::PinMismatch:
    case Kind::PubkeyMismatch: return PnError::cert_invalid(display());
    case Kind::NotAFriend:
    case Kind::ContactStoreFull: return PnError::invalid_argument(display());
    // Worded without the "error" that display() puts in its text.
    case Kind::FriendKeyDecode: return PnError::protocol("friend key decode: " + detail);
  }
  return PnError::internal(display());
}

}  // namespace pn::friends
