/*
 * Runs the enrolment beacon over a discovery socket, either sending a fixed set of payloads
 * repeatedly or recording the datagrams that arrive. Each factory spawns one coroutine and returns
 * a task object that shares a stop flag with it and keeps its join handle. Received bytes go to
 * the offer table together with the sender's address and the sink slot. Calling stop sets the flag
 * and aborts the coroutine.
 */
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

// The parameters are taken by value so that the coroutine frame owns them; it goes on running
// after the factory has returned.
asio::awaitable<void> announce_loop(std::shared_ptr<lan_discovery::DiscoverySocket> socket,
                                    std::shared_ptr<Clock> clock, std::shared_ptr<std::atomic<bool>> stop,
                                    std::vector<std::vector<std::uint8_t>> payloads) {
  while (!stop->load()) {
    for (const auto& payload : payloads) (void)socket->send_multicast(payload);  // a lost one goes again 2 s later
    // The flag is looked at once per round, after this pause; a sleep that reports false ends the
    // loop at once.
    if (!co_await clock->sleep_for(kAnnounceEvery)) co_return;
  }
}

asio::awaitable<void> listen_loop(std::shared_ptr<lan_discovery::DiscoverySocket> socket,
                                  std::shared_ptr<SeenOfferTable> table, std::shared_ptr<SinkSlot> sink,
                                  std::shared_ptr<Clock> clock, std::shared_ptr<std::atomic<bool>> stop) {
  while (!stop->load()) {
    // The time limit bounds the wait on a quiet network, so the stop flag is checked at least
    // after each slice.
    auto got = co_await socket->recv_timeout(kListenSlice);
    // A failing socket (being re-created, say) is tried again a slice later, not at once.
    if (!got) {
      const bool slept = co_await clock->sleep_for(kListenSlice);
      if (!slept) co_return;
    }
    // Covers both an error, which has already been waited out above, and a slice that passed
    // without a datagram.
    if (!got || !*got) continue;
    const auto& d = **got;
    // The view points into this round's datagram and is valid only until the next pass. The sender
    // is given by address, without its port.
    table->record(std::string_view(reinterpret_cast<const char*>(d.bytes.data()), d.bytes.size()), d.from.address(),
                  *sink);
  }
}

}  // namespace

std::shared_ptr<EnrollBeaconTask> EnrollBeaconTask::announce(SafeRuntime& runtime, std::shared_ptr<Clock> clock,
                                                             std::shared_ptr<lan_discovery::DiscoverySocket> socket,
                                                             std::vector<std::vector<std::uint8_t>> payloads) {
  // The loop gets its own share of the stop flag, so the flag stays valid even if the task object
  // is destroyed first.
  auto t = std::make_shared<EnrollBeaconTask>();
  *t->task_.lock() = runtime.spawn(announce_loop(std::move(socket), std::move(clock), t->stop_, std::move(payloads)));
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
  // Taking the handle out makes a second stop harmless, since it finds none. The guard is released
  // at the end of this statement, so abort runs without the lock.
  std::optional<JoinHandle<void>> task = std::exchange(*task_.lock(), std::nullopt);
  if (task) task->abort();
}

}  // namespace pn::enroll
