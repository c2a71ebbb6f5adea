#pragma once
// The receive gate as the services that accept incoming sessions ask it:
// who sent a session-hello (this account, a friend, nobody), whether the
// sender may reach this device, and what decides whether to ask the user.
// It never prompts, logs or fails.

#include <optional>
#include <string>
#include <variant>

#include "domain/wire/control/control_message.hpp"
#include "services/friends/recv_gate.hpp"

namespace pn::friends {

struct OwnAccountSender {};
// A friend's device, proven by a hello that verifies under the friend's pinned key.
struct FriendSender {
  std::string account_id;
  std::string handle;
  std::string device_id;  // hex SHA-256 of the device key the hello proved
  crypto::PublicKey32 account_key{};
};
struct UnknownSender {};
using SenderIdentity = std::variant<OwnAccountSender, FriendSender, UnknownSender>;

class ReceiveGate {
 public:
  virtual ~ReceiveGate() = default;
  // Absent unless wanted; all false without an account. A session is taken
  // without asking when auto_accept and graph_fresh hold, else the user is
  // asked when has_account holds and preauth does not: so only a sender
  // that proved this device's own account may be asked about with none.
  virtual std::optional<RecvGateVerdict> recv_gate_verdict(const std::optional<std::string>& account,
                                                           bool wanted) = 0;
  // Whether the contact's access list lets it reach this device (see device_allowed).
  virtual bool friend_device_allowed(const std::string& account) = 0;
  virtual SenderIdentity identify_sender(const control::SessionHello& hello) = 0;
  // The friend half alone: the first friend in key order whose key verifies it.
  virtual std::optional<FriendSender> identify_friend_sender(const control::SessionHello& hello) = 0;
};

}  // namespace pn::friends
