/*
 * Decides whether a friend's dial gets an answer, stopping at the first check that fails. The
 * order matters: the conn is marked as served and the session id recorded before the tag is looked
 * at, so a dial refused later has still used up both. The ring of served conns is the state shared
 * between calls, guarded by its own lock.
 */
#include "wires/ble/friend_dial.hpp"

#include <algorithm>

#include "domain/crypto/encoding.hpp"
#include "obs/log/log.hpp"
#include "obs/log/targets.hpp"

namespace pn::wires::ble {

namespace {
std::string cut16(std::string_view s) { return std::string(s.substr(0, 16)); }
}  // namespace

bool FriendDialsServed::take(const std::string& conn, const std::function<bool(const std::string&)>& live) {
  auto ring = ring_.lock();
  if (std::find(ring->begin(), ring->end(), conn) != ring->end()) return false;
  // Gone conns are cleared out only when the ring is full. If 100 live ones remain, the new conn
  // is refused and no live entry is pushed out.
  if (ring->size() >= kFriendDialsServedCap) std::erase_if(*ring, [&](const std::string& c) { return !live(c); });
  if (ring->size() >= kFriendDialsServedCap) return false;
  ring->push_back(conn);
  return true;
}

// Once forgotten, the same conn id can be taken again.
void FriendDialsServed::forget(const std::string& conn) { std::erase(*ring_.lock(), conn); }

std::size_t FriendDialsServed::size() { return ring_.lock()->size(); }

std::optional<FriendDialGo> check_friend_dial(FriendDialsServed& served, FriendDialGate& gate, const std::string& conn,
                                              const control::FriendDial& dial,
                                              const std::function<bool(const std::string&)>& live) {
  if (!served.take(conn, live)) {
    log::info(log_targets::wire_ble, "ignoring a second friend-dial on conn {} (one per connection)", cut16(conn));
    return std::nullopt;
  }
  auto sid = encoding::from_hex_array<16>(dial.session_id);
  if (!sid || dial.session_id.size() != 32) return std::nullopt;
  // A malformed id was refused above, so it never reaches the replay record.
  if (!gate.remember_session(*sid)) {
    log::warn(log_targets::wire_ble, "replayed friend-dial session id on conn {} (C.1) \u2014 answering nothing",
              cut16(conn));
    return std::nullopt;
  }
  auto match = gate.match_tag(dial.tag);
  if (!match) {
    log::info(log_targets::wire_ble, "friend-dial tag on conn {} matches no pinned friend \u2014 answering nothing",
              cut16(conn));
    return std::nullopt;
  }
  if (!gate.lets_this_device_in(match->account_id)) {
    log::warn(log_targets::wire_ble, {{"account", match->account_id.substr(0, 8)}},
              "friend-dial from a friend whose device ACL omits this device \u2014 answering nothing");
    return std::nullopt;
  }
  if (!gate.is_contact(match->account_id)) return std::nullopt;
  return FriendDialGo{std::move(*match), *sid};
}

}  // namespace pn::wires::ble
