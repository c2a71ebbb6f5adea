#pragma once
// What the certificate authentication of a BLE link and the answer to a
// friend's pre-hello share: the step that makes an authenticated conn the
// peer's control wire, and the link's keys.

#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "domain/pn_error.hpp"
#include "domain/wire/control/control_message.hpp"
#include "services/sessions/outbound/kex_identity.hpp"
#include "services/sessions/outbound/cert_kex.hpp"

namespace pn {
class CoreSession;
}
namespace pn::wires::ble {
class BleRawConn;
}

namespace pn::core_session {

inline constexpr std::string_view kFriendDialLabel = "pellun/friend-dial/v1";

// The texts: the peer's TLS fingerprint, name and device type, as its
// certificate hello named them (a session over the link shows them).
void store_cert_link_keys(CoreSession& s, const std::string& peer, const crypto::SecretKey32& key,
                          const crypto::PublicKey32& peer_pub, const std::string& peer_tls_fp,
                          const std::string& peer_name, const std::string& peer_type);
// `friend_account`: the friend whose device proved itself; none for a device of this account.
void promote_authenticated_link(CoreSession& s, const std::string& conn, const std::string& peer,
                                const std::optional<std::string>& friend_account);
// The cert hello answered; both expectations are set only on this device's friend dial.
boost::asio::awaitable<Status> answer_cert_hello_as(std::shared_ptr<CoreSession> s, std::string conn,
                                                    std::shared_ptr<wires::ble::BleRawConn> raw,
                                                    control::SessionHello hello,
                                                    std::optional<std::string> expected_device,
                                                    std::optional<std::string> expected_friend);
// This device's contact record for the friend is a friend's and its device list names this device.
bool friend_acl_names_this_device(CoreSession& s, const std::string& friend_account);
// This device's friend-dial tag for the friend's account key, 16 hex characters.
Result<std::string> friend_dial_tag(CoreSession& s, const crypto::PublicKey32& friend_account_key);

}  // namespace pn::core_session
