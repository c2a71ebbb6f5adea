/*
 * Takes an attempt from election to a held group or a remembered failure. Callers go through
 * begin, start_attempt, record_outcome and finish in that order, passing along the LinkKey whose
 * generation ties the table row, the port's group and later link reports together. The link table
 * decides each transition and answers with actions; this code carries out the port calls they ask
 * for. Success hands the group's lifetime to a GroupHold, and failure uses a short-lived hold for
 * the same tear-down.
 */
#include "services/peer_wifi/formation.hpp"

#include <fmt/format.h>

#include "obs/log/log.hpp"
#include "obs/metrics/metric_names.hpp"
#include "obs/metrics/metrics.hpp"
#include "platform/peer_wifi/registry.hpp"

namespace pn::peer_wifi {

namespace {
std::string short8(const std::string& id) { return id.substr(0, 8); }
}  // namespace

GroupHold::GroupHold(LinkTable table, LinkKey key, std::shared_ptr<platform::peer_wifi::PeerWifiPort> port,
                     std::optional<ConfirmedLink> link, platform::awdl::AwdlRegistry* awdl)
    : table_(table), key_(std::move(key)), port_(std::move(port)), link_(std::move(link)), awdl_(awdl) {
  // Kept from construction, so release closes this bridge even if the registry holds another by
  // then; the link, in contrast, is looked up at release.
  if (awdl_ && key_.lane == ElectedLane::Awdl) bridge_ = awdl_->bridge();
}

GroupHold::~GroupHold() { release(); }

void GroupHold::release() {
  // The exchange lets one caller through, so an explicit release followed by the destructor, or
  // two threads at once, tears down a single time.
  if (released_.exchange(true)) return;
  (void)table_.apply(key_, LinkReport{"group released"});
  obs::metrics::increment(metric::kPeerWifiTeardowns);
  if (awdl_ && key_.lane == ElectedLane::Awdl) {
    if (bridge_) bridge_->close_bridge();
    if (auto link = awdl_->link()) link->release();
  }
  // Without a port the row, the count and the awdl side have still been dealt with above.
  if (!port_) return;
  if (Status s = port_->teardown(key_.generation); !s)
    log::warn(kLog, "group teardown refused by the platform: {}", s.error().message());
}

Formation::Formation(LinkTable table, std::shared_ptr<FormationState> state, std::shared_ptr<Clock> clock,
                     PortSource port, platform::awdl::AwdlRegistry& awdl)
    : table_(table), state_(std::move(state)), clock_(std::move(clock)), port_(std::move(port)), awdl_(awdl) {}

std::shared_ptr<GroupHold> Formation::hold_for(const LinkKey& key, std::optional<ConfirmedLink> link) const {
  return std::make_shared<GroupHold>(table_, key, port(), std::move(link), &awdl_);
}

std::shared_ptr<platform::peer_wifi::PeerWifiPort> Formation::port() const {
  // The source is asked on each call, so a Formation built before the port was registered still
  // finds it. The result may be null.
  return port_ ? port_() : platform::peer_wifi::adapter();
}

Formation& Formation::process() {
  // Never deleted, so it stays usable while other static objects are destroyed at exit.
  static auto* f = new Formation(LinkTable{}, std::make_shared<FormationState>(), system_clock());
  return *f;
}

std::variant<ElectedLane, PeerWifiError> Formation::begin(const FormationContext& ctx) {
  return state_->begin(ctx.local_caps, ctx.peer_caps, ctx.local_id, ctx.peer_id, clock_->monotonic_ms());
}

std::variant<LinkKey, PeerWifiError> Formation::start_attempt(const FormationContext& ctx, ElectedLane lane) {
  // The generation is drawn before the table answers, so an attempt refused as busy uses one up
  // too.
  LinkKey key{ctx.peer_id, platform::peer_wifi::next_generation(), lane};
  auto actions = table_.apply(key, LinkOpen{ctx.local_id, ctx.session_id});
  // Comes before the busy test: opening a row can expire older ones even when the attempt is
  // refused, and returning first would leave their groups up.
  release_expired_groups(actions);
  if (has_busy(actions)) return AlreadyGrouped{ctx.peer_id};
  return key;
}

std::optional<PeerWifiError> Formation::record_outcome(const LinkKey& key, bool granted) {
  auto actions = table_.apply(key, LinkConsentAnswer{granted});
  release_expired_groups(actions);
  // The table's answer decides, not `granted` alone: a grant for a row no longer waiting for
  // consent also ends in NoConsent.
  if (has_form(actions)) return std::nullopt;
  return NoConsent{key.peer};
}

std::variant<std::shared_ptr<GroupHold>, PeerWifiError> Formation::finish(
    const LinkKey& key, std::variant<ConfirmedLink, PeerWifiError> outcome) {
  if (auto* e = std::get_if<PeerWifiError>(&outcome)) {
    (void)table_.apply(key, LinkFormationFailed{});
    // The release below also raises the teardown count, so a failed attempt adds to both counters.
    obs::metrics::increment(metric::kPeerWifiFormationsFailed);
    state_->record_failure(key.peer, clock_->monotonic_ms());
    // Whatever the port (and, for awdl, the bridge and link) holds for the attempt goes now.
    hold_for(key, std::nullopt)->release();
    log::debug(kLog, {{"role", std::string(elected_lane_text(key.lane))}, {"reason", error_text(*e)}},
               "direct wi-fi group formation failed");
    return std::move(*e);
  }
  (void)table_.apply(key, LinkFormed{});
  obs::metrics::increment(metric::kPeerWifiGroupsFormed);
  log::info(kLog, {{"peer", short8(key.peer)}, {"role", std::string(elected_lane_text(key.lane))}},
            "direct wi-fi group formed with {}", short8(key.peer));
  return hold_for(key, std::move(std::get<ConfirmedLink>(outcome)));
}

// Unlike a failure in finish, this leaves no mark for the quarantine, so the peer can be tried
// again at once as far as this attempt goes.
void Formation::abandon(const LinkKey& key) { release_expired_groups(table_.apply(key, LinkFormationFailed{})); }

void Formation::release_expired_groups(const std::vector<LinkAction>& actions) {
  for (const auto& a : actions) {
    const auto* r = std::get_if<ActRelease>(&a);
    if (!r) continue;
    auto port = this->port();
    if (!port) continue;
    log::info(kLog, {{"generation", std::to_string(r->generation)}},
              "releasing a direct wi-fi group the link table expired");
    // A refused teardown is only logged, and the loop goes on so that one refusal does not keep
    // the other expired groups up.
    if (Status s = port->teardown(r->generation); !s)
      log::warn(kLog, "expired group teardown refused by the platform: {}", s.error().message());
  }
}

void CoreSink::link_state(std::uint64_t generation, const AdapterLinkState& state) {
  // The table is updated first, so its row stays current even when no page listener is registered;
  // a report it turns down goes no further.
  if (!table_.report(generation, state)) return;
  auto listener = platform::peer_wifi::link_listener();
  if (!listener) return;
  PeerWifiLinkState page;
  if (const auto* up = std::get_if<ReportUp>(&state))
    page = PeerWifiLinkState::up(up->local_ip);
  else if (const auto* down = std::get_if<ReportDown>(&state))
    page = PeerWifiLinkState::down(down->reason);
  else
    page = PeerWifiLinkState::forming();
  listener->on_link_state(std::to_string(generation), std::move(page));
}

void CoreSink::capabilities_changed() {
  if (auto listener = platform::peer_wifi::link_listener()) listener->on_capabilities_changed();
}

void install_core_sink() {
  // A default LinkTable is the process-wide one, so reports reach the rows opened through
  // Formation::process().
  static auto* sink = new std::shared_ptr<CoreSink>(std::make_shared<CoreSink>(LinkTable{}));
  platform::peer_wifi::set_link_sink(*sink);
}

}  // namespace pn::peer_wifi
