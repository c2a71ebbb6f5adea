/*
 * Maps each ladder rung to its log name and to the class of anchor it opens; the returns after the
 * switches serve only values outside the enumeration.
 */
#include "services/sessions/outbound/kinds.hpp"

namespace pn::outbound {

std::string_view rung_name(Rung rung) {
  switch (rung) {
    case Rung::Ble: return "Ble";
    case Rung::Lan: return "Lan";
    case Rung::Server: return "Server";
    case Rung::FriendServer: return "FriendServer";
  }
  return "Unknown";
}

AnchorClass anchor_class_for(Rung rung) {
  switch (rung) {
    case Rung::Ble: return AnchorClass::Ble;
    case Rung::Lan: return AnchorClass::Lan;
    case Rung::Server:
    case Rung::FriendServer: return AnchorClass::ServerSignal;
  }
  return AnchorClass::ServerSignal;
}

}  // namespace pn::outbound
