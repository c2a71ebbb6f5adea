/*
 * Keeps a session's ladder of data rungs, sorted by lane class with the lowest first, and opens
 * links from it. supervise walks the ladder until a rung opens; open_upgrade tries one class. Both
 * ask for the committed offset first and then run install_link and set_class, which close the
 * endpoint left behind and release the bridge held for its class. The rungs, the link state and
 * the bridge have a lock each; no method holds two at once or keeps one across a co_await.
 */
#include "services/sessions/sender/data_supervisor.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <utility>

#include "obs/log/log.hpp"
#include "obs/log/targets.hpp"
#include "services/sessions/sender/session.hpp"
#include "transports/lan/localsend/endpoint.hpp"

namespace pn::sessions {

namespace {

constexpr std::size_t kPinDetailChars = 160;

// The first `n` characters of a UTF-8 text.
std::string utf8_prefix(std::string text, std::size_t n) {
  // Cuts at character starts: bytes of the form 10xxxxxx continue a character and are not counted.
  // For "éa" and n = 1 the loop stops at byte 2, so both bytes of "é" stay. A shorter text is
  // returned whole.
  std::size_t at = 0;
  for (std::size_t chars = 0; at < text.size(); ++at) {
    if ((static_cast<unsigned char>(text[at]) & 0xC0) == 0x80) continue;
    if (chars++ == n) break;
  }
  text.resize(at);
  return text;
}

// Serves both the LAN and the peer Wi-Fi lane; the two differ in their class and address, not in
// how they open.
class LanRung final : public DataRung {
 public:
  LanRung(boost::asio::any_io_executor ex, std::shared_ptr<Clock> clock, std::string fp, std::string url,
          std::uint8_t lane_class)
      : ex_(std::move(ex)), clock_(std::move(clock)), fp_(std::move(fp)), url_(std::move(url)), class_(lane_class) {}
  std::uint8_t lane_class() const override { return class_; }
  // A peer Wi-Fi rung runs over the group the session holds.
  bool opens_without_device_change() const override { return true; }
  // Builds a new endpoint on each call, so a rung can be opened again after its earlier endpoint
  // was closed.
  boost::asio::awaitable<DataResult<std::shared_ptr<DataEndpoint>>> open() override {
    auto endpoint = std::make_shared<transports::lan::LanDataEndpoint>(ex_, clock_, fp_, url_);
    // A rung counts as open once the pinned server answers at all; the info
    // route's refusal is such an answer.
    auto answered = co_await endpoint->exchange("GET", fmt::format("{}/info", transports::lan::kDataBasePath), {});
    if (!answered) {
      // A wrong certificate gets a warning of its own; the error goes back to the caller the same
      // way as any other.
      if (is_pin_mismatch(answered.error()))
        log::warn(log_targets::wire_lan,
                  {{"class", class_ == kLanePeerWifi ? "PeerWifi" : "LanDirect"},
                   {"detail", utf8_prefix(answered.error().display(), kPinDetailChars)}},
                  "a data endpoint answered with the WRONG pinned certificate; refusing this rung");
      co_return std::unexpected(answered.error());
    }
    co_return std::shared_ptr<DataEndpoint>(std::move(endpoint));
  }

 private:
  boost::asio::any_io_executor ex_;
  std::shared_ptr<Clock> clock_;
  std::string fp_;
  std::string url_;
  std::uint8_t class_;
};

// A lower class is a better path, so this order is the order in which supervise tries the rungs.
void sort_rungs(std::vector<std::shared_ptr<DataRung>>& rungs) {
  std::stable_sort(rungs.begin(), rungs.end(),
                   [](const auto& a, const auto& b) { return a->lane_class() < b->lane_class(); });
}
}  // namespace

std::shared_ptr<DataRung> LanRungFactory::lan_rung(std::string peer_tls_fp, std::string base_url) {
  return std::make_shared<LanRung>(executor_, clock_, std::move(peer_tls_fp), std::move(base_url), kLaneLanDirect);
}

std::shared_ptr<DataRung> LanRungFactory::peer_wifi_rung(std::string peer_tls_fp, std::string base_url) {
  return std::make_shared<LanRung>(executor_, clock_, std::move(peer_tls_fp), std::move(base_url), kLanePeerWifi);
}

// The kind alone is not enough: a PinFailed error whose text lacks the mismatch marker gives
// false.
bool is_pin_mismatch(const DataEndpointError& e) {
  return e.kind == DataEndpointError::Kind::PinFailed && e.text.find(transports::lan::kPinMismatch) != std::string::npos;
}

namespace {

// Each open establishes a session of its own over the control link.
class WebRtcRung final : public DataRung {
 public:
  WebRtcRung(std::shared_ptr<transports::webrtc::WebRtcPaths> paths, ControlTransportHandle control,
             std::array<std::uint8_t, 16> session_id)
      : paths_(std::move(paths)), control_(std::move(control)), session_id_(session_id) {}
  std::uint8_t lane_class() const override { return kLaneServerP2p; }
  boost::asio::awaitable<DataResult<std::shared_ptr<DataEndpoint>>> open() override {
    // Every open after the first sets the session up again mid-transfer.
    const bool again = opened_.exchange(true);
    // The flag was set before the outcome is known, so a first open that fails is also followed by
    // a renegotiation.
    auto opening = again ? paths_->renegotiate_rung(control_, session_id_, kWebRtcRequestLimit)
                         : paths_->open_rung(control_, session_id_, kWebRtcRequestLimit);
    auto opened = co_await std::move(opening);
    if (!opened) co_return std::unexpected(DataEndpointError::transport(opened.error().message()));
    co_return std::move(*opened);
  }
  bool opens_without_device_change() const override { return true; }

 private:
  std::shared_ptr<transports::webrtc::WebRtcPaths> paths_;
  ControlTransportHandle control_;
  std::array<std::uint8_t, 16> session_id_;
  std::atomic<bool> opened_{false};
};

}  // namespace

std::shared_ptr<DataRung> LanRungFactory::webrtc_rung(ControlTransportHandle control,
                                                      std::array<std::uint8_t, 16> session_id) {
  // Without WebRTC paths there is no such rung. The null must be checked before add_rung, which
  // reads the rung's class at once.
  if (!webrtc_) return nullptr;
  return std::make_shared<WebRtcRung>(webrtc_, std::move(control), session_id);
}

// An IPv6 address contains colons itself; the brackets keep the port apart from it.
std::string data_base_url(const PeerAddr& addr) {
  if (addr.address().is_v6()) return fmt::format("https://[{}]:{}", addr.address().to_string(), addr.port());
  return fmt::format("https://{}:{}", addr.address().to_string(), addr.port());
}

DataSupervisor::DataSupervisor(std::vector<std::shared_ptr<DataRung>> rungs) {
  sort_rungs(rungs);
  *rungs_.lock() = std::move(rungs);
}

// A supervisor that already exists is returned as it is, with its ladder and live link; the
// fingerprint and address are then not used.
std::shared_ptr<DataSupervisor> DataSupervisor::attach(std::shared_ptr<DataSupervisor> existing, RungFactory& rungs,
                                                       const std::string& peer_tls_fp, const PeerAddr& peer_addr) {
  if (existing) return existing;
  std::vector<std::shared_ptr<DataRung>> set;
  set.push_back(rungs.lan_rung(peer_tls_fp, data_base_url(peer_addr)));
  return std::make_shared<DataSupervisor>(std::move(set));
}

std::function<void(const PeerAddr&)> DataSupervisor::add_endpoint_rung(std::weak_ptr<DataSupervisor> supervisor,
                                                                       std::shared_ptr<RungFactory> rungs,
                                                                       std::string peer_tls_fp) {
  // Holds the supervisor weakly, so a stored callback does not keep it alive; once it is gone, a
  // call does nothing.
  return [supervisor = std::move(supervisor), rungs = std::move(rungs), fp = std::move(peer_tls_fp)](
             const PeerAddr& addr) {
    auto live = supervisor.lock();
    if (!live || !rungs) return;
    live->add_rung(rungs->lan_rung(fp, data_base_url(addr)));
  };
}

void DataSupervisor::add_rung(std::shared_ptr<DataRung> rung) {
  // Declared before the lock, so it is destroyed after it: rungs whose last reference is here are
  // torn down with the ladder already unlocked.
  std::vector<std::shared_ptr<DataRung>> dropped;
  auto set = rungs_.lock();
  const auto cls = rung->lane_class();
  for (auto it = set->begin(); it != set->end();) {
    // The new rung replaces those of its class, so a changed address takes over from the old one.
    // An endpoint already live is not touched.
    if ((*it)->lane_class() == cls) {
      dropped.push_back(std::move(*it));
      it = set->erase(it);
    } else {
      ++it;
    }
  }
  set->push_back(std::move(rung));
  sort_rungs(*set);
}

void DataSupervisor::set_upgrade_hint(std::size_t lane_class) { state_.lock()->upgrade_hint = lane_class; }

// Reading the hint clears it, so one hint leads to at most one upgrade attempt.
std::optional<std::size_t> DataSupervisor::take_upgrade_hint() {
  return std::exchange(state_.lock()->upgrade_hint, std::nullopt);
}

// Before a class has been set, the best rung's class stands in for it; with an empty ladder there
// is none.
std::optional<std::uint8_t> DataSupervisor::current_class() {
  if (auto c = state_.lock()->current_class) return c;
  auto set = rungs_.lock();
  if (set->empty()) return std::nullopt;
  return set->front()->lane_class();
}

void DataSupervisor::set_class(std::uint8_t lane_class) {
  std::optional<std::uint8_t> previous;
  {
    auto s = state_.lock();
    previous = s->current_class;
    s->current_class = lane_class;
  }
  // The first class set leaves no earlier lane behind, and setting the same class again changes
  // nothing, so the bridge stays in both cases.
  if (!previous || *previous == lane_class) return;
  std::shared_ptr<BridgeHold> hold;
  {
    auto b = bridge_.lock();
    // The bridge goes only when the lane just left is the one it was held for. Moving from class 2
    // to 1 releases a bridge of class 2 and keeps one of class 1. The release itself runs after
    // the lock is dropped.
    if (b->lane_class == previous) {
      hold = std::move(b->hold);
      b->lane_class.reset();
    }
  }
  if (hold) hold->release();
}

std::size_t DataSupervisor::heal_allowance() { return rungs_.lock()->size() + 3; }

std::vector<std::uint8_t> DataSupervisor::rung_classes() {
  std::vector<std::uint8_t> out;
  for (const auto& r : *rungs_.lock()) out.push_back(r->lane_class());
  return out;
}

std::shared_ptr<DataRung> DataSupervisor::rung_of_class(std::uint8_t lane_class) {
  for (const auto& r : *rungs_.lock())
    if (r->lane_class() == lane_class) return r;
  return nullptr;
}

// `now_ms` must come from the same clock as the one given to in_backoff, which subtracts the two.
void DataSupervisor::record_failure(std::uint8_t lane_class, std::int64_t now_ms) {
  state_.lock()->failures[lane_class].push_back(now_ms);
}

bool DataSupervisor::in_backoff(std::uint8_t lane_class, std::int64_t now_ms) {
  auto s = state_.lock();
  auto it = s->failures.find(lane_class);
  if (it == s->failures.end()) return false;
  auto& list = it->second;
  // Failures age out here, when the class is asked about. One exactly kRungBackoffWindowMs old is
  // already dropped; the class is held back while at least kRungBackoffThreshold remain.
  std::erase_if(list, [&](std::int64_t at) { return now_ms - at >= kRungBackoffWindowMs; });
  return list.size() >= kRungBackoffThreshold;
}

boost::asio::awaitable<std::shared_ptr<DataEndpoint>> DataSupervisor::install_link(
    std::shared_ptr<DataEndpoint> endpoint) {
  std::shared_ptr<DataEndpoint> previous;
  {
    auto s = state_.lock();
    previous = std::exchange(s->live, endpoint);
  }
  // Closed outside the lock, since closing suspends. The comparison keeps an endpoint that is
  // installed a second time from being closed as its own predecessor.
  if (previous && previous != endpoint) co_await previous->close();
  co_return endpoint;
}

// Fills an empty slot only; a link that is already live stays, and the one offered is let go.
void DataSupervisor::adopt_live(std::shared_ptr<DataEndpoint> endpoint) {
  auto s = state_.lock();
  if (!s->live) s->live = std::move(endpoint);
}

// Empties the slot, so closing the endpoint falls to the caller: a later install_link no longer
// sees it.
std::shared_ptr<DataEndpoint> DataSupervisor::take_live_endpoint() { return std::move(state_.lock()->live); }

void DataSupervisor::set_bridge(std::uint8_t lane_class, std::shared_ptr<BridgeHold> hold) {
  std::shared_ptr<BridgeHold> displaced;
  {
    auto b = bridge_.lock();
    displaced = std::exchange(b->hold, std::move(hold));
    b->lane_class = lane_class;
  }
  if (displaced) displaced->release();
}

// Clears the class along with the hold, so a later set_class does not release it; that becomes the
// caller's task.
std::shared_ptr<BridgeHold> DataSupervisor::take_bridge() {
  auto b = bridge_.lock();
  b->lane_class.reset();
  return std::move(b->hold);
}

boost::asio::awaitable<Result<SupervisedLink>> DataSupervisor::supervise(std::shared_ptr<SenderSession> session,
                                                                         std::string file_id) {
  ControlTransportHandle control = session->fields().lock()->control;
  // Asked before any rung is opened: if the control wire gives no answer, the error is returned at
  // once and no rung is charged with a failure.
  auto committed = co_await await_committed_offset(control, session, file_id);
  if (!committed) co_return fail(committed.error());
  const std::int64_t at = session->clock().monotonic_ms();
  // A copy, so the lock is not held while rungs open. A rung added meanwhile is seen by the next
  // call.
  std::vector<std::shared_ptr<DataRung>> set = *rungs_.lock();
  for (auto& rung : set) {
    const std::uint8_t cls = rung->lane_class();
    // Skipped without a recorded failure, as it was not tried.
    if (!rung->opens_without_device_change()) {
      log::info(log_targets::svc_sessions, {{"class", std::to_string(cls)}},
                "skipping a data rung that would need a device-state change to open");
      continue;
    }
    // in_backoff is not consulted here: with no path left, a rung that failed lately is still
    // tried. The failures recorded below hold back upgrade_check alone.
    auto opened = co_await rung->open();
    if (!opened) {
      log::info(log_targets::svc_sessions, {{"class", std::to_string(cls)}, {"error", opened.error().display()}},
                "a data rung did not open; trying the next one");
      record_failure(cls, at);
      continue;
    }
    auto endpoint = co_await install_link(std::move(*opened));
    set_class(cls);
    co_return SupervisedLink{std::move(endpoint), *committed, cls};
  }
  // control_wire_gone looks for this text to tell an exhausted ladder from a dead control wire.
  co_return fail(session_failure_text(std::string(kNoLiveRung)));
}

// Tries the one class with no fallback. The current link is replaced only after the new one has
// opened, so a failure leaves it in place. The failure is not recorded here; upgrade_check does
// that for its own attempts.
boost::asio::awaitable<Result<SupervisedLink>> DataSupervisor::open_upgrade(std::shared_ptr<SenderSession> session,
                                                                            std::string file_id,
                                                                            std::uint8_t lane_class) {
  ControlTransportHandle control = session->fields().lock()->control;
  auto committed = co_await await_committed_offset(control, session, file_id);
  if (!committed) co_return fail(committed.error());
  auto rung = rung_of_class(lane_class);
  if (!rung) co_return fail(session_failure_text("no rung of the requested upgrade class"));
  auto opened = co_await rung->open();
  if (!opened) co_return fail(PnError::transport(opened.error().display()));
  auto endpoint = co_await install_link(std::move(*opened));
  set_class(lane_class);
  co_return SupervisedLink{std::move(endpoint), *committed, lane_class};
}

// An empty result means staying on the current link, whether nothing was asked for or the attempt
// failed.
boost::asio::awaitable<std::optional<SupervisedLink>> DataSupervisor::upgrade_check(
    std::shared_ptr<SenderSession> session, std::string file_id, std::uint8_t current) {
  const std::int64_t at = session->clock().monotonic_ms();
  auto request = take_upgrade_hint();
  // Compared before the cast below narrows it: a hint of 257 would turn into class 1, but it is
  // never below a `current` of at most 255 and is dropped here. The hint is used up either way.
  if (!request || *request >= current) co_return std::nullopt;
  const auto cls = static_cast<std::uint8_t>(*request);
  if (in_backoff(cls, at)) co_return std::nullopt;
  auto rung = rung_of_class(cls);
  if (!rung || !rung->opens_without_device_change()) co_return std::nullopt;
  auto link = co_await open_upgrade(session, std::move(file_id), cls);
  if (!link) {
    log::info(log_targets::svc_sessions, {{"class", std::to_string(cls)}, {"error", link.error().display()}},
              "the better data path did not open; staying on the current one");
    // Counts a failed committed query as well as a rung that would not open, dated from the start
    // of the check.
    record_failure(cls, at);
    co_return std::nullopt;
  }
  co_return std::move(*link);
}

}  // namespace pn::sessions
