/*
 * Sends an offer's line over Bluetooth LE on a detached thread of its own. The job is built on the
 * caller's thread and handed over by value; the thread then walks its devices one at a time and
 * asks for each link's state afresh, so a link gained or lost in between is handled by its present
 * state. The outcome goes back through the offer book's lane hold, which decides whether an
 * unreachable status may pass.
 */
#include "session/offers/offer_ble.hpp"

#include "domain/panic.hpp"
#include "obs/log/log.hpp"
#include "platform/thread/os_thread.hpp"

namespace pn::offers {

namespace {

constexpr std::string_view kBleTarget = "pn::wire::ble";

std::string first8(std::string_view s) { return std::string(s.substr(0, 8)); }

}  // namespace

OfferBle::OfferBle(std::shared_ptr<BleLaneSide> side, std::shared_ptr<OfferBook> book, std::shared_ptr<Clock> clock)
    : side_(std::move(side)), book_(std::move(book)), clock_(std::move(clock)) {}

BleLaneJob OfferBle::job_for(const std::string& offer_id, const std::vector<std::string>& devices,
                             ControlMessage line) {
  BleLaneJob job{offer_id, {}, {}, std::move(line)};
  std::vector<std::string> later;
  // Linked devices go first so that no dial wait delays them: A (no link), B (linked), C (no link)
  // becomes B, A, C.
  for (const auto& device : devices) {
    if (side_->has_live_link(device)) {
      job.devices.push_back(device);
      continue;
    }
    later.push_back(device);
    if (side_->dialable(device)) job.dialable.insert(device);
  }
  job.devices.insert(job.devices.end(), later.begin(), later.end());
  return job;
}

bool OfferBle::start_lane(const std::string& offer_id, const std::vector<std::string>& devices, ControlMessage line) {
  if (devices.empty()) return false;
  auto job = job_for(offer_id, devices, std::move(line));
  // The weak pointer lets the object go before the thread starts; once locked, it stays alive
  // until run_lane returns.
  auto thread = spawn_os_thread("pn-offer-ble", [weak = weak_from_this(), job = std::move(job)] {
    if (auto self = weak.lock()) (void)self->run_lane(job);
  });
  if (!thread) panic("failed to spawn thread");
  thread->detach();
  return true;
}

std::size_t OfferBle::run_lane(const BleLaneJob& job) {
  const std::int64_t deadline = clock_->monotonic_ms() + kBleLaneBudget.count();
  std::size_t pushed = 0;
  for (const auto& device : job.devices) {
    if (!side_->has_live_link(device)) {
      // A device that was linked when the job was built is not in this set, so if its link has
      // dropped since, it is skipped and not dialled.
      if (!job.dialable.contains(device)) {
        log::debug(kBleTarget, {{"device", first8(device)}},
                   "offer BLE push skipped: no live link and no sighted dialable address (the server/LAN lanes "
                   "cover it)");
        continue;
      }
      side_->kick(device);
      bool up = false;
      while (true) {
        // The link is tested before the clock, so one that came up during the last sleep still
        // counts.
        if (side_->has_live_link(device)) {
          up = true;
          break;
        }
        const std::int64_t now = clock_->monotonic_ms();
        if (now >= deadline) break;
        // With 100 ms of budget left the sleep is 100 ms, not the full 250.
        clock_->sleep_blocking_until(std::min(deadline, now + kBleLanePoll.count()));
      }
      if (!up) {
        log::debug(kBleTarget, {{"device", first8(device)}, {"budget_ms", std::to_string(kBleLaneBudget.count())}},
                   "offer BLE push skipped: the dial did not produce a control link inside the budget");
        continue;
      }
      log::debug(kBleTarget, {{"device", first8(device)}}, "offer BLE lane: control link came up for this offer");
    }
    if (side_->push_over_ble(device, job.line)) {
      ++pushed;
      log::debug(kBleTarget, {{"device", first8(device)}}, "offer pushed over BLE control lane");
    } else {
      log::debug(kBleTarget, {{"device", first8(device)}},
                 "offer BLE push failed: no control seal key for this peer, or the wire write failed");
    }
  }
  if (pushed > 0)
    book_->hold_local_lane(job.offer_id, kBleHoldAfterPushS);
  else
    book_->clear_lane_hold(job.offer_id);
  return pushed;
}

}  // namespace pn::offers
