#pragma once
// What the LAN sighting intake asks of the program beyond the services it
// takes at construction, one small interface per kind of question.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "identity/cert/device_cert.hpp"
#include "domain/pn_error.hpp"
#include "services/discovery/engine/unified_devices/device.hpp"

namespace pn::sightings {

// This account and its friends as a sighting needs them.
class SightingAccounts {
 public:
  virtual ~SightingAccounts() = default;
  // Nothing without an identity.
  virtual std::optional<std::string> own_account_id() = 0;
  virtual Result<std::vector<SignedCertBody>> roster() = 0;
  // The devices the friends' books list for the account.
  virtual std::vector<std::string> friend_devices_of(const std::string& account_id) = 0;
  // The handle the contacts store keeps for the account, when it has one.
  virtual std::optional<std::string> contact_handle(const std::string& account_id) = 0;
  // The account is still a friend (not blocked, not removed).
  virtual bool is_friend(const std::string& account_id) = 0;
};

// The link state other services hold of a device.
class SightingLinks {
 public:
  virtual ~SightingLinks() = default;
  // Its signed account advert is live.
  virtual bool advert_live(const std::string& device_id) = 0;
  // Its pairing record's rows folded into one.
  virtual void merge_device_rows(const std::string& device_id) = 0;
  // The unified list as the page sees it.
  virtual std::vector<UnifiedDevice> unified_rows() = 0;
};

// What a sighting or a loss sets off elsewhere.
class SightingFollowers {
 public:
  virtual ~SightingFollowers() = default;
  // A send parked while the device was away is tried again.
  virtual void resume_parked_send(const std::string& device_id) = 0;
  virtual void clipboard_sighted(const std::string& device_id) = 0;
  virtual void clipboard_lost(const std::string& device_id) = 0;
  // A task the session waits for at its close.
  virtual void spawn(boost::asio::awaitable<void> task) = 0;
  virtual boost::asio::any_io_executor executor() = 0;
};

}  // namespace pn::sightings
