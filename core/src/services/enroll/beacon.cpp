#include "services/enroll/beacon.hpp"

#include <limits>

#include "domain/crypto/encoding.hpp"
#include "services/enroll/errors.hpp"
#include "services/enroll/keys.hpp"
#include "services/enroll/line_wire.hpp"
#include "wires/lan_discovery/socket.hpp"

namespace pn::enroll {

namespace asio = boost::asio;

namespace {

std::string_view trim(std::string_view s) {
  const auto ws = " \t\r\n\v\f";
  const auto b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

asio::awaitable<void> announce_loop(std::shared_ptr<lan_discovery::DiscoverySocket> socket,
                                    std::shared_ptr<Clock> clock, std::shared_ptr<std::atomic<bool>> stop,
                                    std::vector<std::uint8_t> payload) {
  while (!stop->load()) {
    (void)socket->send_multicast(payload);  // a lost datagram goes again 2 s later
    if (!co_await clock->sleep_for(kAnnounceEvery)) co_return;
  }
}

asio::awaitable<void> listen_loop(std::shared_ptr<lan_discovery::DiscoverySocket> socket,
                                  std::shared_ptr<SeenOfferTable> table, std::shared_ptr<SinkSlot> sink,
                                  std::shared_ptr<Clock> clock, std::shared_ptr<std::atomic<bool>> stop) {
  while (!stop->load()) {
    auto got = co_await socket->recv_timeout(kListenSlice);
    // A failing socket (being re-created, say) is tried again a slice later, not at once.
    if (!got) {
      const bool slept = co_await clock->sleep_for(kListenSlice);
      if (!slept) co_return;
    }
    if (!got || !*got) continue;
    const auto& d = **got;
    table->record(std::string_view(reinterpret_cast<const char*>(d.bytes.data()), d.bytes.size()), d.from.address(),
                  *sink);
  }
}

}  // namespace

bool SeenOfferTable::record(std::string_view datagram, const asio::ip::address& from, SinkSlot& sink) {
  if (!valid_utf8(datagram)) return false;
  auto offer = EnrollQrPayload::parse(trim(datagram));
  if (!offer) return false;
  offer->address = asio::ip::tcp::endpoint(from, offer->address.port());
  const std::string key = encoding::to_hex(offer->enroll_id);
  bool fresh = false;
  {
    auto e = entries_.lock();
    const std::uint64_t n = ++e->counter;
    fresh = !e->map.contains(key);
    while (fresh && e->map.size() >= kSeenOfferCap) {
      auto oldest = e->map.begin();
      for (auto it = e->map.begin(); it != e->map.end(); ++it)
        if (it->second.last < oldest->second.last) oldest = it;
      e->map.erase(oldest);
    }
    e->map.insert_or_assign(key, Seen{*offer, n});
  }
  if (fresh) {
    std::shared_ptr<EnrollOfferSeenListener> s = *sink.lock();
    if (s) s->on_offer_seen(key, endpoint_text(offer->address), "");
  }
  return true;
}

Result<EnrollQrPayload> SeenOfferTable::find_by_code(std::string_view code, std::string_view enroll_id) const {
  const auto invalid = [](std::string text) { return fail(enroll_pn(EnrollErrorKind::InvalidInput, std::move(text))); };
  if (code.size() != 6 || code.find_first_not_of("0123456789") != std::string_view::npos)
    return invalid("numeric_code must be 6 digits");
  if (!enroll_id.empty() && !encoding::from_hex_array<16>(enroll_id)) return invalid("bad enroll_id");
  auto e = entries_.lock();
  for (const auto& [key, seen] : e->map) {
    if (!enroll_id.empty() && key != enroll_id) continue;
    if (offer_code(seen.offer.enroll_id, seen.offer.e_eph_pub).text == code) return seen.offer;
  }
  return invalid("no enrollment offer matches that code (is the other device showing one?)");
}

std::shared_ptr<EnrollBeaconTask> EnrollBeaconTask::announce(SafeRuntime& runtime, std::shared_ptr<Clock> clock,
                                                             std::shared_ptr<lan_discovery::DiscoverySocket> socket,
                                                             std::vector<std::uint8_t> payload) {
  auto t = std::make_shared<EnrollBeaconTask>();
  *t->task_.lock() = runtime.spawn(announce_loop(std::move(socket), std::move(clock), t->stop_, std::move(payload)));
  return t;
}

std::shared_ptr<EnrollBeaconTask> EnrollBeaconTask::listen(SafeRuntime& runtime, std::shared_ptr<Clock> clock,
                                                           std::shared_ptr<lan_discovery::DiscoverySocket> socket,
                                                           std::shared_ptr<SeenOfferTable> table,
                                                           std::shared_ptr<SinkSlot> sink) {
  auto t = std::make_shared<EnrollBeaconTask>();
  *t->task_.lock() = runtime.spawn(listen_loop(std::move(socket), std::move(table), std::move(sink), std::move(clock), t->stop_));
  return t;
}

void EnrollBeaconTask::stop() {
  stop_->store(true);
  std::optional<JoinHandle<void>> task = std::exchange(*task_.lock(), std::nullopt);
  if (task) task->abort();
}

}  // namespace pn::enroll
