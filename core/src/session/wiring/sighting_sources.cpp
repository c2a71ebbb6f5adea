/*
 * Passes each question or follow-up to the service that handles it, taking strong references that
 * last just for that call. Nothing is queued for a service that is gone.
 */
#include "session/wiring/sighting_sources.hpp"

#include "platform/async_runtime/safe_runtime.hpp"
#include "services/discovery/service.hpp"
#include "services/discovery/unified/hub.hpp"
#include "services/pairing/pairing_service.hpp"
#include "session/clipboard/clipboard_sync.hpp"
#include "session/discovery/device_discovery.hpp"
#include "session/nearby_send/nearby_send_service.hpp"
#include "session/tracked_tasks.hpp"
#include "session/wiring/pairing_sources.hpp"

namespace pn::sightings {

bool SightingSources::advert_live(const std::string& device_id) {
  auto bridge = p_.bridge.lock();
  return bridge && bridge->live.lock()->contains(device_id);
}

// All three references are taken before the merge, so none of the services can be destroyed
// halfway through; if one is missing, no partial merge is tried.
void SightingSources::merge_device_rows(const std::string& device_id) {
  auto hub = p_.hub.lock();
  auto pairing = p_.pairing.lock();
  auto relations = p_.relations.lock();
  if (hub && pairing && relations) nearby_pairing::merge_paired_rows(*hub, *pairing, *relations, device_id);
}

std::vector<UnifiedDevice> SightingSources::unified_rows() {
  auto devices = p_.devices.lock();
  return devices ? devices->list() : std::vector<UnifiedDevice>{};
}

void SightingSources::resume_parked_send(const std::string& device_id) {
  if (auto sends = p_.sends.lock()) sends->resume_parked_send(device_id);
}

void SightingSources::clipboard_sighted(const std::string& device_id) {
  if (auto clipboard = p_.clipboard.lock()) clipboard->on_sighted(device_id);
}

void SightingSources::clipboard_lost(const std::string& device_id) {
  if (auto clipboard = p_.clipboard.lock()) clipboard->on_lost(device_id);
}

// An awaitable does not run until it is spawned, so with the task set gone the coroutine is
// destroyed without having begun.
void SightingSources::spawn(boost::asio::awaitable<void> task) {
  if (auto tasks = p_.tasks.lock()) tasks->spawn(std::move(task));
}

// The result may be an empty executor, which Asio cannot run work on, so test it before use.
boost::asio::any_io_executor SightingSources::executor() {
  auto runtime = p_.runtime.lock();
  return runtime ? runtime->executor() : boost::asio::any_io_executor{};
}

}  // namespace pn::sightings
