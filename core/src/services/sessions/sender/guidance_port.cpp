#include "services/sessions/sender/guidance_port.hpp"

#include <limits>

#include "obs/metrics/metric_names.hpp"
#include "obs/metrics/metrics.hpp"

namespace pn::sessions {

LocalNegotiations::Negotiation& LocalNegotiations::at(std::map<std::string, Negotiation>& m, const std::string& id) {
  return m[id];
}

std::uint32_t LocalNegotiations::heal_count(const std::string& id) {
  auto m = negotiations_.lock();
  auto it = m->find(id);
  return it == m->end() ? 0 : it->second.heals;
}

void LocalNegotiations::add_heal(const std::string& id) {
  {
    auto m = negotiations_.lock();
    auto& n = at(*m, id);
    if (n.heals < std::numeric_limits<std::uint32_t>::max()) ++n.heals;
  }
  obs::metrics::increment(metric::kGuidanceHealAttempts);
}

std::optional<NegotiationSnapshot> LocalNegotiations::snapshot(const std::string& id) {
  auto m = negotiations_.lock();
  auto it = m->find(id);
  if (it == m->end()) return std::nullopt;
  return NegotiationSnapshot{it->second.answer.has_value(), it->second.declined != 2, it->second.switch_flag};
}

std::shared_ptr<async_runtime::Notify> LocalNegotiations::track(const std::string& id) {
  auto m = negotiations_.lock();
  return at(*m, id).changed;
}

NegotiationDecision LocalNegotiations::take_decision(const std::string& id) {
  auto m = negotiations_.lock();
  auto& n = at(*m, id);
  NegotiationDecision d;
  if (n.declined != 2) {
    d.declined_by = n.declined;
    return d;
  }
  if (std::exchange(n.switch_flag, false)) {
    d.switch_requested = true;
    return d;
  }
  d.answer_lane = std::exchange(n.answer, std::nullopt);
  return d;
}

bool LocalNegotiations::raise_step(const std::string& id, std::string_view step, bool) {
  auto m = negotiations_.lock();
  auto& steps = at(*m, id).steps;
  // A step already showing is not raised again.
  if (!steps.empty() && steps.back() == step) return false;
  steps.emplace_back(step);
  return true;
}

void LocalNegotiations::record_offer_set(const std::string& id, std::vector<std::uint8_t> lanes, bool empty_control) {
  auto m = negotiations_.lock();
  auto& n = at(*m, id);
  n.offered = std::move(lanes);
  if (empty_control) n.control.clear();
}

boost::asio::awaitable<bool> LocalNegotiations::send_path_switch(const std::string&, std::uint8_t,
                                                                 ControlTransportHandle) {
  // Nothing here can carry a path switch to the peer.
  co_return false;
}

std::optional<std::vector<std::uint8_t>> LocalNegotiations::control_lanes(const std::string& id) {
  auto m = negotiations_.lock();
  auto it = m->find(id);
  if (it == m->end()) return std::nullopt;
  return it->second.control;
}

bool LocalNegotiations::internet_consent(const std::string&) { return false; }

std::uint8_t LocalNegotiations::decision_mark(const std::string&) { return 2; }

void LocalNegotiations::end_negotiation(const std::string& id, bool) { negotiations_.lock()->erase(id); }

void LocalNegotiations::answer(const std::string& id, std::uint8_t lane) {
  std::shared_ptr<async_runtime::Notify> changed;
  {
    auto m = negotiations_.lock();
    auto& n = at(*m, id);
    n.answer = lane;
    changed = n.changed;
  }
  changed->notify_all();
}

void LocalNegotiations::decline(const std::string& id, std::uint8_t side) {
  std::shared_ptr<async_runtime::Notify> changed;
  {
    auto m = negotiations_.lock();
    auto& n = at(*m, id);
    n.declined = side;
    changed = n.changed;
  }
  changed->notify_all();
}

void LocalNegotiations::request_switch(const std::string& id) {
  std::shared_ptr<async_runtime::Notify> changed;
  {
    auto m = negotiations_.lock();
    auto& n = at(*m, id);
    n.switch_flag = true;
    changed = n.changed;
  }
  changed->notify_all();
}

std::vector<std::string> LocalNegotiations::steps(const std::string& id) {
  auto m = negotiations_.lock();
  auto it = m->find(id);
  return it == m->end() ? std::vector<std::string>{} : it->second.steps;
}

}  // namespace pn::sessions
