#include "session/receive_drivers/receive_drivers.hpp"

#include <string>

#include "control_seal/transport.hpp"
#include "obs/log/log.hpp"
#include "services/nearby/recv/driver.hpp"
#include "services/nearby/same_account/recv_driver.hpp"

namespace pn::receive_drivers {

namespace {

namespace asio = boost::asio;

constexpr std::string_view kSessionsTarget = "pn::svc::sessions";

class ContextNearbyDriver final : public NearbyReceiveDriver {
 public:
  explicit ContextNearbyDriver(std::shared_ptr<ReceiveDriversContext> context) : context_(std::move(context)) {}
  asio::awaitable<Status> run(NearbyReceiveInput input) override {
    auto host = context_->nearby_host();
    if (!host) co_return fail(host.error());
    nearby::recv::driver::DriverInput in;
    in.session_id = input.candidates.session_id;
    in.peer = input.peer_id;
    in.anchor = input.transport->is_ble() ? ControlWireKind::Ble
                : input.transport->is_lan() ? ControlWireKind::Lan
                                            : ControlWireKind::ServerSignal;
    in.transport = std::move(input.transport);
    in.seal_salt = std::move(input.salt_advert);
    auto driven = nearby::recv::driver::run_receive_driver(**host, std::move(in));
    co_return co_await std::move(driven);
  }

 private:
  const std::shared_ptr<ReceiveDriversContext> context_;
};

class ContextSameAccountDriver final : public SameAccountReceiveDriver {
 public:
  explicit ContextSameAccountDriver(std::shared_ptr<ReceiveDriversContext> context) : context_(std::move(context)) {}
  asio::awaitable<Status> run(SameAccountReceiveInput input) override {
    auto host = context_->same_account_host();
    if (!host) co_return fail(host.error());
    nearby::same_account::SameAccountReceive in{std::move(input.transport), std::move(input.peer_id),
                                                std::move(input.hello)};
    auto driven = nearby::same_account::run_recv_driver(**host, std::move(in));
    co_return co_await std::move(driven);
  }

 private:
  const std::shared_ptr<ReceiveDriversContext> context_;
};

}  // namespace

ReceiveDrivers::ReceiveDrivers(std::shared_ptr<ReceiveDriversContext> context) : context_(std::move(context)) {}

void ReceiveDrivers::start() {
  set_nearby(std::make_shared<ContextNearbyDriver>(context_));
  set_same_account(std::make_shared<ContextSameAccountDriver>(context_));
}

void ReceiveDrivers::async_stop() {
  set_nearby(nullptr);
  set_same_account(nullptr);
}

asio::awaitable<Status> ReceiveDrivers::run_same_account(SameAccountReceiveInput input) {
  auto driver = same_account();
  if (!driver) {
    input.transport.reset();
    log::info(kSessionsTarget, {{"peer", control_seal::hex_prefix_or_unknown(input.peer_id)}},
              "closed an inbound same-account session: {}", kSameAccountDriverMissing);
    co_return fail(ErrorKind::Internal, std::string(kSameAccountDriverMissing));
  }
  auto run = driver->run(std::move(input));
  co_return co_await std::move(run);
}

asio::awaitable<Status> ReceiveDrivers::run_nearby(NearbyReceiveInput input) {
  auto driver = nearby();
  if (!driver) {
    input.transport.reset();
    log::info(kSessionsTarget, {{"peer", control_seal::hex_prefix_or_unknown(input.peer_id)}},
              "closed an inbound nearby session: {}", kNearbyDriverMissing);
    co_return fail(ErrorKind::Internal, std::string(kNearbyDriverMissing));
  }
  auto run = driver->run(std::move(input));
  co_return co_await std::move(run);
}

void ReceiveDrivers::set_same_account(std::shared_ptr<SameAccountReceiveDriver> driver) {
  *same_account_.lock() = std::move(driver);
}
void ReceiveDrivers::set_nearby(std::shared_ptr<NearbyReceiveDriver> driver) { *nearby_.lock() = std::move(driver); }
std::shared_ptr<SameAccountReceiveDriver> ReceiveDrivers::same_account() { return *same_account_.lock(); }
std::shared_ptr<NearbyReceiveDriver> ReceiveDrivers::nearby() { return *nearby_.lock(); }

}  // namespace pn::receive_drivers
