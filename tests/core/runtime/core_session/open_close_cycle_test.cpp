// Opening and closing a core session with its listeners and background tasks
// running, many times over: every close returns once the session is gone,
// its runtime, listeners and tasks ended, the data folder let go of and no
// thread left behind, whoever let go of the session last. (The leak checker
// of the sanitizer build reads the rest at exit.)
#include <chrono>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "ports/discovery_listener.hpp"
#include "ports/nearby_discovery_listener.hpp"
#include "runtime/core_session/core_session.hpp"
#include "runtime/core_session/nearby_routing.hpp"
#include "session/receive_drivers/receive_parts.hpp"
#include "services/sessions/receiver/lifecycle.hpp"
#include "support/session_fixture.hpp"
#include "session/receive_drivers/receive_drivers.hpp"
#include "session/pairing/nearby_pairing_service.hpp"

namespace pn {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

std::size_t thread_count() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

struct QuietAccountDiscovery final : DiscoveryListener {
  void on_peer_appeared(AcceptedAdvert) override {}
  void on_peer_lost(std::string) override {}
  void on_discovery_stopped(PnError) override {}
};

// The count settles within a bound: a worker may still be on its way out.
bool threads_back_to(std::size_t baseline) {
  for (int i = 0; i < 500; ++i) {
    if (thread_count() <= baseline) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

TEST(SessionCycle, TwoHundredOpensAndClosesWithTheListenersRunningLeaveNothingBehind) {
  constexpr int kCycles = 200;
  test::SessionFixture f;
  f.make_account();
  const std::size_t baseline = thread_count();
  const auto loopback = asio::ip::address_v4::loopback();

  for (int i = 0; i < kCycles; ++i) {
    std::weak_ptr<CoreSession> weak;
    {
      auto s = CoreSession::open(f.options());
      ASSERT_TRUE(s) << "cycle " << i << ": " << s.error().display();
      weak = *s;
      auto pairing = (*s)->nearby_pairing().start_receiver(asio::ip::tcp::endpoint(loopback, 0));
      ASSERT_TRUE(pairing) << "cycle " << i << ": " << pairing.error().display();
      NearbyReceiverOptions options;
      options.ports.bind_ip = loopback;
      options.ports.data = 0;
      options.ports.control = 0;
      auto receiver = (*s)->receive_drivers().start_receiver(options);
      ASSERT_TRUE(receiver) << "cycle " << i << ": " << receiver.error().display();
      ASSERT_GT((*s)->tracked_task_count(), 0u);
      // Account discovery, the nearby scan and the visible advertiser: in
      // the test's own network the device hears its own announce, so the
      // scan's sightings hold the session now and then on a worker.
      auto account = (*s)->start_discovery(std::make_shared<QuietAccountDiscovery>());
      ASSERT_TRUE(account) << "cycle " << i << ": " << account.error().display();
      auto scan = nearby_routing::start_discovery(*s, nullptr);
      ASSERT_TRUE(scan) << "cycle " << i << ": " << scan.error().display();
      auto visible = nearby_routing::set_nearby_visible(*s, true, 0);
      ASSERT_TRUE(visible) << "cycle " << i << ": " << visible.error().display();
      auto closed = CoreSession::close(std::move(*s));
      ASSERT_TRUE(closed) << "cycle " << i << ": " << closed.error().display();
    }
    ASSERT_TRUE(weak.expired()) << "cycle " << i << ": something still holds the closed session";
    ASSERT_TRUE(threads_back_to(baseline)) << "cycle " << i << ": " << thread_count() << " threads, "
                                           << baseline << " before the first open";
  }
}

}  // namespace
}  // namespace pn
