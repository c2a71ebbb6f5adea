#pragma once
// Sending files to a friend account, or to one of its devices: from what
// this device knows now (the friend's devices, its signalling connection,
// the friend's presence, the devices on the LAN) it sends live to one
// device, addresses an offer to the whole account, or refuses with a text
// that says what to do instead. The mailbox is never chosen here.

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "domain/pn_error.hpp"
#include "domain/record/stores.hpp"
#include "ports/transfer_event_listener.hpp"

namespace pn::offers {

enum class FriendRouteKind : std::uint8_t { Live, Unreachable, NoDevice, OfferAccount };

// A friend device's announce is recognised on its next advert once its
// devices are known here (they are fetched at the send): an otherwise
// unreachable friend is looked for on the LAN that long before refusing.
inline constexpr std::chrono::milliseconds kLanSightingPoll{100};
inline constexpr int kLanSightingPolls = 40;

struct FriendRoute {
  FriendRouteKind kind = FriendRouteKind::NoDevice;
  std::optional<std::string> device;  // with Live
};

struct FriendRouteInputs {
  std::vector<std::string> devices;           // the friend's, in list order
  std::optional<std::string> given_target;
  std::optional<std::string> lan_target;      // a device of the friend on the LAN, if any
  bool target_on_lan = false;                 // the target (given or LAN) is reachable there
  bool has_signal_client = false;
  bool friend_present = false;
};

// The route table.
FriendRoute choose_friend_route(const FriendRouteInputs& in);
std::string_view route_name(FriendRouteKind kind);

// What the send asks of the program. Each call may block.
class FriendSendSide {
 public:
  virtual ~FriendSendSide() = default;
  // "account {} is not a friend" (InvalidArgument) for anything else.
  virtual Status check_friend(const std::string& account_id) = 0;
  // The devices the friend discloses, fetched and stored; the error when the
  // fetch cannot run; one `friends::friendship_unlisted` holds for when the
  // server no longer holds the friendship.
  virtual Result<std::vector<std::string>> fetch_friend_devices(const std::string& account_id) = 0;
  virtual std::vector<std::string> cached_friend_devices(const std::string& account_id) = 0;
  virtual Status ensure_signal_client() = 0;
  virtual bool has_signal_client() = 0;
  virtual bool friend_present(const std::string& account_id) = 0;
  virtual bool device_lan_reachable(const std::string& device_id) = 0;
  // A LAN sighting of a device of the friend.
  virtual std::optional<std::string> lan_sighting(const std::string& account_id) = 0;
  // Whether the LAN scan runs (for the user or the friend lane).
  virtual bool lan_scan_running() = 0;
  // Blocks the send's thread for `d` on the program's clock.
  virtual void pause(std::chrono::milliseconds d) = 0;
  // The LAN dial cache under the peer key: its entry dropped, or a hint kept.
  virtual void forget_dial_hint(const std::string& peer_key) = 0;
  virtual void keep_dial_hint(const std::string& peer_key, bool signal_configured) = 0;
  virtual bool signal_configured() = 0;
  // An offer to the friend's whole account (serverless allowed).
  virtual Status offer_account(const std::string& account_id, const std::vector<std::pair<FileMeta, std::string>>& files) = 0;
  // The live send over the friend anchor ladder, with its trust heal; the
  // start is announced when `announce`.
  virtual Status live_send(const std::string& account_id, const std::string& device_id,
                           const std::vector<std::pair<FileMeta, std::string>>& files,
                           std::shared_ptr<TransferEventListener> listener, const std::array<std::uint8_t, 16>& transfer_id,
                           bool announce) = 0;
};

// `primary` is false for the lane heal's retry, which never makes an offer.
Status send_to_friend(FriendSendSide& side, const std::string& account_id,
                      const std::vector<std::pair<FileMeta, std::string>>& files,
                      std::shared_ptr<TransferEventListener> listener, std::optional<std::string> target, bool primary,
                      const std::array<std::uint8_t, 16>& transfer_id);

// Draws the transfer id ("csprng: {}" when the source fails) and sends with
// `primary` on.
Status send_to_friend_with_id(FriendSendSide& side, const std::string& account_id,
                              const std::vector<std::pair<FileMeta, std::string>>& files,
                              std::shared_ptr<TransferEventListener> listener, std::optional<std::string> target);

}  // namespace pn::offers
