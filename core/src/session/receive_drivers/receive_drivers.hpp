#pragma once
// The receive-drivers service of the core session: the nearby and the
// same-account receive drivers every inbound session of those kinds runs on.
// What a driver asks of the program for one session comes through the host
// its context builds under the accept context of the receiver started last.

#include <memory>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "domain/named_mutex.hpp"
#include "domain/pn_error.hpp"
#include "ports/session_owner.hpp"

namespace pn::nearby::recv::driver {
class DriverHost;
}
namespace pn::nearby::same_account {
class SameAccountHost;
}

namespace pn {

inline constexpr std::string_view kSameAccountDriverMissing =
    "the same-account receive driver is not built in this program yet";
inline constexpr std::string_view kNearbyDriverMissing = "the nearby receive driver is not built in this program yet";
inline constexpr std::string_view kCandidateProbeMissing = "the candidate probe is not built in this program yet";

// Each driver runs one inbound session to its end.
class SameAccountReceiveDriver {
 public:
  virtual ~SameAccountReceiveDriver() = default;
  virtual boost::asio::awaitable<Status> run(SameAccountReceiveInput input) = 0;
};

class NearbyReceiveDriver {
 public:
  virtual ~NearbyReceiveDriver() = default;
  virtual boost::asio::awaitable<Status> run(NearbyReceiveInput input) = 0;
};

}  // namespace pn

namespace pn::receive_drivers {

class ReceiveDriversContext {
 public:
  virtual ~ReceiveDriversContext() = default;
  // The host of one inbound session under the accept context of the
  // receiver started last, holding what it uses until it is dropped; before
  // the first start, the missing receiver's error.
  virtual Result<std::unique_ptr<nearby::recv::driver::DriverHost>> nearby_host() = 0;
  virtual Result<std::unique_ptr<nearby::same_account::SameAccountHost>> same_account_host() = 0;
};

class ReceiveDrivers {
 public:
  explicit ReceiveDrivers(std::shared_ptr<ReceiveDriversContext> context);
  ReceiveDrivers(const ReceiveDrivers&) = delete;
  ReceiveDrivers& operator=(const ReceiveDrivers&) = delete;

  // Builds both drivers over the context.
  void start();
  // Drops them: a session already running keeps its driver, a later one
  // ends with the missing driver's error.
  void async_stop();

  // Runs the session on the driver of the moment; without one the transport
  // is released and the session ends with the missing driver's error.
  boost::asio::awaitable<Status> run_same_account(SameAccountReceiveInput input);
  boost::asio::awaitable<Status> run_nearby(NearbyReceiveInput input);

  // Replaces a driver (none: sessions end with the missing driver's error).
  void set_same_account(std::shared_ptr<SameAccountReceiveDriver> driver);
  void set_nearby(std::shared_ptr<NearbyReceiveDriver> driver);
  std::shared_ptr<SameAccountReceiveDriver> same_account();
  std::shared_ptr<NearbyReceiveDriver> nearby();

 private:
  const std::shared_ptr<ReceiveDriversContext> context_;
  Mutex<std::shared_ptr<SameAccountReceiveDriver>> same_account_{"same-account receive driver lock"};
  Mutex<std::shared_ptr<NearbyReceiveDriver>> nearby_{"nearby receive driver lock"};
};

}  // namespace pn::receive_drivers
