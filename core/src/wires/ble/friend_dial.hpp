#pragma once
// The answering side's checks of a friend's "friend-dial" pre-hello, before
// it opens the certificate exchange: one answer per connection (a ring of at
// most 100 served conns), a fresh session id, a tag of a pinned friend whose
// device list lets this device in, and an account that is a contact. Every
// refusal is silent toward the dialer: only a log line records it.

#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <string>

#include "domain/named_mutex.hpp"
#include "domain/wire/control/control_message.hpp"

namespace pn::wires::ble {

inline constexpr std::size_t kFriendDialsServedCap = 100;

// The conns on which a friend dial was taken up, oldest first.
class FriendDialsServed {
 public:
  // True when the conn is taken up now; false when it was served already or
  // the ring still holds 100 conns after the gone ones (`live` false) left.
  bool take(const std::string& conn, const std::function<bool(const std::string&)>& live);
  void forget(const std::string& conn);
  std::size_t size();

 private:
  Mutex<std::deque<std::string>> ring_{"ble friend dials served lock"};
};

struct FriendDialMatch {
  std::string account_id;
  std::string device_id;  // the friend's device the tag belongs to
};

// What the checks ask of the session.
class FriendDialGate {
 public:
  virtual ~FriendDialGate() = default;
  // False when the id was recorded within the replay window.
  virtual bool remember_session(const std::array<std::uint8_t, 16>& id) = 0;
  virtual std::optional<FriendDialMatch> match_tag(const std::string& tag) = 0;
  // The friend's device list names this device.
  virtual bool lets_this_device_in(const std::string& friend_account) = 0;
  // The account is a contact of this device (not this device's own).
  virtual bool is_contact(const std::string& account) = 0;
};

// The friend to open the exchange with and the dial's session id; nothing
// when the dial is to be left unanswered (already logged).
struct FriendDialGo {
  FriendDialMatch friend_device;
  std::array<std::uint8_t, 16> session_id{};
};
std::optional<FriendDialGo> check_friend_dial(FriendDialsServed& served, FriendDialGate& gate, const std::string& conn,
                                              const control::FriendDial& dial,
                                              const std::function<bool(const std::string&)>& live);

}  // namespace pn::wires::ble
