#pragma once
// A friend's device that dials this one over BLE opens with a pre-hello;
// this side recognises the friend by its tag and, when the friend lets this
// device in, opens the certificate exchange itself.

#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "domain/pn_error.hpp"
#include "wires/ble/friend_dial.hpp"

namespace pn {
class CoreSession;
}
namespace pn::wires::ble {
class BleRawConn;
}

namespace pn::core_session {

std::shared_ptr<wires::ble::FriendDialGate> make_friend_dial_gate(std::weak_ptr<CoreSession> s);
// Runs the exchange as its opener on the conn of a pre-hello that passed the checks.
boost::asio::awaitable<Status> answer_friend_dial(std::shared_ptr<CoreSession> s, std::string conn,
                                                  std::shared_ptr<wires::ble::BleRawConn> raw,
                                                  wires::ble::FriendDialGo go);

}  // namespace pn::core_session
