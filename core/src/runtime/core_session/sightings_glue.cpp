// The LAN sighting intake's contexts over the session, held weakly.
#include "runtime/core_session/core_session.hpp"
#include "runtime/core_session/nearby_routing.hpp"
#include "services/discovery/service.hpp"
#include "session/discovery/device_discovery.hpp"
#include "session/nearby_send/nearby_send_service.hpp"
#include "session/peers/peers_service.hpp"

namespace pn::nearby_routing {

namespace {

class SessionSightings final : public sightings::SightingLinks,
                               public sightings::SightingFollowers {
 public:
  explicit SessionSightings(std::weak_ptr<CoreSession> s) : s_(std::move(s)) {}

  bool advert_live(const std::string& device_id) override {
    auto s = s_.lock();
    return s && s->discovery->bridge->live.lock()->contains(device_id);
  }
  void drop_unverified(const std::string& device_id, const boost::asio::ip::tcp::endpoint& addr) override {
    auto s = s_.lock();
    if (s && s->pairing->unverified_addr(device_id) == addr) s->pairing->unverified_peers.lock()->erase(device_id);
  }
  void merge_device_rows(const std::string& device_id) override {
    if (auto s = s_.lock()) s->merge_device_rows(device_id);
  }
  std::vector<UnifiedDevice> unified_rows() override {
    auto s = s_.lock();
    return s ? s->list_unified_devices() : std::vector<UnifiedDevice>{};
  }

  void resume_parked_send(const std::string& device_id) override {
    if (auto s = s_.lock()) s->resume_parked_send(device_id);
  }
  void clipboard_sighted(const std::string& device_id) override {
    if (auto s = s_.lock()) s->clipboard_sighted(device_id);
  }
  void clipboard_lost(const std::string& device_id) override {
    if (auto s = s_.lock()) s->clipboard_lost(device_id);
  }
  void spawn(boost::asio::awaitable<void> task) override {
    if (auto s = s_.lock()) s->spawn_tracked(std::move(task));
  }
  boost::asio::any_io_executor executor() override {
    auto s = s_.lock();
    return s ? s->runtime().executor() : boost::asio::any_io_executor{};
  }

 private:
  const std::weak_ptr<CoreSession> s_;
};

}  // namespace

SightingContexts sighting_contexts(std::weak_ptr<CoreSession> s) {
  auto glue = std::make_shared<SessionSightings>(std::move(s));
  return {glue, glue};
}

}  // namespace pn::nearby_routing
