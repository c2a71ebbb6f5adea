#pragma once
// A BLE link to a device of this device's own account, authenticated by the
// certificate key exchange: the dialler opens it, the other side answers the
// certificate hello, and both make the link the peer's control wire.

#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "domain/pn_error.hpp"

namespace pn {
class CoreSession;
}
namespace pn::wires::ble {
class BleRawConn;
}

namespace pn::core_session {

inline constexpr std::int64_t kCertAuthBudgetMs = 25'000;
inline constexpr std::int64_t kCertAuthCoolDownMs = 60'000;

// A link this device dialled came up to a device it may redial: the
// exchange runs for a device of this account.
void start_cert_auth_for_dialed_peer(const std::shared_ptr<CoreSession>& s, const std::string& conn,
                                     const std::string& peer);
// A certificate session-hello on a conn not yet authenticated.
boost::asio::awaitable<Status> answer_cert_hello(std::shared_ptr<CoreSession> s, std::string conn,
                                                 std::shared_ptr<wires::ble::BleRawConn> raw, std::string line);

}  // namespace pn::core_session
