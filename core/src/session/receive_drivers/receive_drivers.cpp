#include "session/receive_drivers/receive_drivers.hpp"

#include <string>

#include "control_seal/transport.hpp"
#include "obs/log/log.hpp"
#include "session/receive_drivers/driver_hosts.hpp"

namespace pn::receive_drivers {

namespace {

namespace asio = boost::asio;

constexpr std::string_view kSessionsTarget = "pn::svc::sessions";
constexpr std::string_view kSessionEnded = "the core session has ended";

// The host of one inbound session: what the context gives it to hold, then
// the accept context of the receiver started last.
template <class Host>
Result<std::unique_ptr<Host>> host_for(const std::shared_ptr<ReceiveSide>& side) {
  auto hold = side->context->hold();
  if (!hold) return fail(ErrorKind::Internal, std::string(kSessionEnded));
  auto ctx = side->started_context();
  if (!ctx) return fail(ctx.error());
  return std::make_unique<Host>(side, std::move(*ctx), std::move(hold));
}

class SideNearbyDriver final : public NearbyReceiveDriver {
 public:
  explicit SideNearbyDriver(std::shared_ptr<ReceiveSide> side) : side_(std::move(side)) {}
  asio::awaitable<Status> run(NearbyReceiveInput input) override {
    auto host = host_for<NearbyDriverHost>(side_);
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
  const std::shared_ptr<ReceiveSide> side_;
};

class SideSameAccountDriver final : public SameAccountReceiveDriver {
 public:
  explicit SideSameAccountDriver(std::shared_ptr<ReceiveSide> side) : side_(std::move(side)) {}
  asio::awaitable<Status> run(SameAccountReceiveInput input) override {
    auto host = host_for<SameAccountDriverHost>(side_);
    if (!host) co_return fail(host.error());
    nearby::same_account::SameAccountReceive in{std::move(input.transport), std::move(input.peer_id),
                                                std::move(input.hello)};
    auto driven = nearby::same_account::run_recv_driver(**host, std::move(in));
    co_return co_await std::move(driven);
  }

 private:
  const std::shared_ptr<ReceiveSide> side_;
};

}  // namespace

ReceiveDrivers::ReceiveDrivers(std::shared_ptr<ReceiveDriversContext> context, ReceiveDeps deps,
                               peers::PeerViews peers, std::shared_ptr<pair_state::PairStateLines> pair_state)
    : side_(std::make_shared<ReceiveSide>(std::move(context), std::move(deps), std::move(peers),
                                          std::move(pair_state))) {}

ReceiveDrivers::~ReceiveDrivers() = default;

void ReceiveDrivers::start() {
  set_nearby(std::make_shared<SideNearbyDriver>(side_));
  set_same_account(std::make_shared<SideSameAccountDriver>(side_));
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

asio::awaitable<Status> ReceiveDrivers::serve_cert_link_candidates(CertLinkCandidates input) {
  auto ctx = side_->started_context();
  if (!ctx) co_return fail(ctx.error());
  auto own = side_->deps.identity->keystore()->nearby_identity();
  if (!own) co_return fail(own.error());
  CertLinkGate host(side_, std::move(*ctx), std::move(input.wire), input.keys);
  outbound::CertLinkInput in;
  in.peer_device_id = input.peer_device_id;
  in.session_id = input.candidates.session_id;
  in.candidates = std::move(input.candidates);
  in.shared_secret = input.keys.seal_key;
  in.peer_device_pub = input.keys.peer_ordering;
  in.own_device_pub = own->device_pub;
  in.friend_account = std::move(input.friend_account);
  auto accepted = outbound::accept_cert_link_candidates(host, std::move(in));
  co_return co_await std::move(accepted);
}

void ReceiveDrivers::set_same_account(std::shared_ptr<SameAccountReceiveDriver> driver) {
  *same_account_.lock() = std::move(driver);
}
void ReceiveDrivers::set_nearby(std::shared_ptr<NearbyReceiveDriver> driver) { *nearby_.lock() = std::move(driver); }
std::shared_ptr<SameAccountReceiveDriver> ReceiveDrivers::same_account() { return *same_account_.lock(); }
std::shared_ptr<NearbyReceiveDriver> ReceiveDrivers::nearby() { return *nearby_.lock(); }

std::shared_ptr<sessions::ConsentRegistry> ReceiveDrivers::consents() const { return side_->parts.consents; }
void ReceiveDrivers::offer_line(ControlMessage line, std::string peer) {
  side_->context->offer_line(std::move(line), std::move(peer));
}

std::shared_ptr<sessions::ReplayCache> ReceiveDrivers::hello_replay() const { return side_->parts.hello_replay; }
std::shared_ptr<const sessions::AcceptContext> ReceiveDrivers::accept_context() const {
  return *side_->parts.accept_context->lock();
}

}  // namespace pn::receive_drivers
