#pragma once
// One send attempt after a receiver accepted a transfer offer: a friend's
// device goes to the friend send; a device of this account gets its rungs,
// the anchor ladder inside the lane heal, then the sender session.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "domain/pn_error.hpp"
#include "platform/async_runtime/safe_runtime.hpp"
#include "services/sessions/outbound/ladder.hpp"
#include "services/sessions/outbound/lane_heal.hpp"

namespace pn::outbound {

// An outgoing file: its description and where it is read from.
struct OutgoingFile {
  control::NearbyFileDesc desc;
  std::string path;
};

struct PostAcceptJob {
  std::string offer_key;
  std::string target_account;
  std::optional<std::string> target_device;
  std::vector<OutgoingFile> files;
  std::shared_ptr<TransferEventListener> listener;
  SessionId offer_session_id{};
};

class PostAcceptHost {
 public:
  virtual ~PostAcceptHost() = default;
  // This account's id (hex SHA-256 of its key), or the identity error.
  virtual Result<std::string> own_account_id() = 0;
  virtual std::optional<std::string> accepted_offer_device(const std::string& offer_key) = 0;
  // The friend send, its fall-back to a new offer off.
  virtual Status send_to_friend(const PostAcceptJob& job, std::optional<std::string> device) = 0;
  virtual std::vector<std::string> sibling_device_ids() = 0;
  virtual bool is_own_device(const std::string& device) = 0;
  // A BLE handle is remembered and the nearby host has a live reusable wire on it.
  virtual bool live_ble_wire(const std::string& device) = 0;
  virtual LadderHost& ladder() = 0;
  // The runtime the ladder's coroutine runs on; the attempt blocks on it.
  virtual SafeRuntime& runtime() = 0;
  virtual HealHost& heal() = 0;
  virtual Status start_session(const StartedSendPtr& handle, std::vector<OutgoingFile> files) = 0;
};

Result<std::string> pick_same_account_target(PostAcceptHost& host, std::optional<std::string> device);

Status run_send_attempt(PostAcceptHost& host, PostAcceptJob job);

}  // namespace pn::outbound
