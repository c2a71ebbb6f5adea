// The nearby pairing service over fakes of its context: two services pair
// over loopback from a shown and scanned code, the verbs' refusals, and the
// control port against junk and after the stop.
#include "session/pairing/nearby_pairing_service.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <mutex>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/services/pairing/pairing_fixtures.hpp"
#include "domain/crypto/encoding.hpp"
#include "platform/async_runtime/safe_runtime.hpp"
#include "services/pairing/engine/messages.hpp"
#include "services/pairing/lane_keys.hpp"
#include "support/fake_peers.hpp"

namespace pn::nearby_pairing {
namespace {

using boost::asio::ip::make_address;
using boost::asio::ip::tcp;
using namespace std::chrono_literals;

// Runs the service's tasks on a real runtime and records what they do. Its methods are called from
// worker threads as well as the test's, so they take m_, apart from the atomic visible flag and
// the fixed runtime.
class FakeNearbyPairingServiceContext final : public NearbyPairingContext {
 public:
  explicit FakeNearbyPairingServiceContext(std::shared_ptr<SafeRuntime> runtime) : runtime_(std::move(runtime)) {}
  // The tasks hold this context; they end before it can go.
  void stop_tasks() {
    // The handles are moved out under the lock and waited for without it, since a task that is
    // ending may still call back into this context and need m_. A task spawned after the move is
    // not waited for, so the service has to be stopped first.
    std::vector<JoinHandle<void>> tasks;
    {
      std::lock_guard l(m_);
      tasks = std::move(tasks_);
    }
    // All are aborted before the first wait, so a task that depends on another is not waited for
    // while that other still runs.
    for (auto& t : tasks) t.abort();
    for (auto& t : tasks) (void)t.wait();
  }

  std::optional<pairing::LocalIdentity> local_identity() override {
    std::lock_guard l(m_);
    return me;
  }
  std::optional<tcp::endpoint> advertised_lan_addr() override {
    std::lock_guard l(m_);
    return lan;
  }
  void merge_paired_device(const std::string& peer_id) override {
    std::lock_guard l(m_);
    merged.push_back(peer_id);
  }
  bool discoverable() override { return visible.load(); }
  bool related_to(const std::string&) override { return false; }
  Result<std::string> ble_address_for_alias(const std::string&) override {
    return fail(ErrorKind::Transport, "no fresh sighting of that device");
  }
  // The runtime gets the task before the lock is taken, so the task may already be running when
  // its handle is stored. The count and the handle change together under m_.
  void spawn(boost::asio::awaitable<void> task) override {
    auto handle = runtime_->spawn(std::move(task));
    std::lock_guard l(m_);
    ++spawned;
    tasks_.push_back(std::move(handle));
  }
  std::optional<boost::asio::any_io_executor> executor() override { return runtime_->executor(); }

  std::vector<std::string> merged_peers() {
    std::lock_guard l(m_);
    return merged;
  }
  std::size_t spawn_count() {
    std::lock_guard l(m_);
    return spawned;
  }

  std::mutex m_;
  // Empty stands for a device whose identity is not provisioned.
  std::optional<pairing::LocalIdentity> me;
  std::optional<tcp::endpoint> lan;
  std::vector<std::string> merged;
  std::atomic<bool> visible{true};
  // Only grows: finished tasks stay counted, so tests compare it with an earlier reading.
  std::size_t spawned = 0;

 private:
  const std::shared_ptr<SafeRuntime> runtime_;
  std::vector<JoinHandle<void>> tasks_;
};

struct Side {
  // The system clock and not a manual one, as nothing here moves time by hand while the sockets
  // work.
  std::shared_ptr<Clock> clock = system_clock();
  std::shared_ptr<SafeRuntime> runtime = *SafeRuntime::build(RuntimeOptions{.worker_threads = 2, .clock = clock});
  std::shared_ptr<FakeNearbyPairingServiceContext> context = std::make_shared<FakeNearbyPairingServiceContext>(runtime);
  std::shared_ptr<PairingService> pairing = std::make_shared<PairingService>(clock, nullptr);
  // The address book's entries: the only lane the service asks the peers of.
  std::shared_ptr<test::FakePeers> peers = std::make_shared<test::FakePeers>();
  std::shared_ptr<NearbyPairingService> service =
      std::make_shared<NearbyPairingService>(context, pairing, peers, clock);
  std::shared_ptr<pairing::test::RecordingPairingListener> listener =
      std::make_shared<pairing::test::RecordingPairingListener>();

  // Sets the identity and the address before start(), so the service never runs without them. The
  // address only has to be one that show_link() accepts; nothing listens on it.
  explicit Side(std::uint8_t seed, std::string name = "device") {
    context->me = pairing::test::device(seed, std::move(name));
    context->lan = tcp::endpoint(make_address("192.168.7.5"), kPairingLanPort);
    service->set_listener(listener);
    service->start();
  }
  ~Side() {
    // The service stops first so that it hands out no more work, then the tasks are ended. They
    // hold the context that stores their handles, so they must be over before the members go.
    service->async_stop();
    context->stop_tasks();
  }
  // Worked out from the present key at each call, so it needs an identity to be set.
  std::string id() { return pairing::device_id_of(context->me->device_pub); }
};

// Polls every 2 ms and gives up after 20 s. The condition is tried before the deadline is looked
// at, so one that already holds returns at once. It runs on the test's thread while tasks are
// working, so it must read only guarded state.
bool eventually(const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

// The shown link, pointed at the loopback listener (an IPv6 address is
// dialled at the port it names).
std::string loopback_link(const std::string& shown, std::uint16_t port) {
  std::string link = shown;
  // Needs both fields, with the address directly before the name, since everything between the two
  // markers is replaced.
  const auto a = link.find("&a="), nm = link.find("&nm=");
  // Skips the 3 characters of "&a=" and stops before "&nm=". With the markers at 10 and 16 the old
  // value starts at 13 and is 16 - 10 - 3 = 3 long. The new value is percent-encoded because it
  // holds brackets and colons.
  link.replace(a + 3, nm - a - 3, pairing::percent_encode(fmt::format("[::1]:{}", port)));
  return link;
}

TEST(NearbyPairingService, AShownAndScannedCodePairsTwoServicesOverLoopback) {
  Side shower(3, "Shower"), scanner(4, "Scanner");
  // Port 0 lets the system choose a free port, and the result names the one it took.
  auto bound = shower.service->start_receiver(tcp::endpoint(make_address("::1"), 0));
  if (!bound) GTEST_SKIP() << "no IPv6 loopback here: " << bound.error().message();
  // show_link() refuses a loopback address, so the shower advertises another one with the real
  // port. The scanner could not reach it, which is why loopback_link() swaps it below.
  shower.context->lan = tcp::endpoint(make_address("fd00::5"), bound->port());
  auto shown = shower.service->show_link();
  ASSERT_TRUE(shown) << shown.error().display();
  EXPECT_NE(shown->find(pairing::percent_encode(fmt::format("[fd00::5]:{}", bound->port()))), std::string::npos) << *shown;

  auto begun = scanner.service->begin_from_qr(loopback_link(*shown, bound->port()));
  ASSERT_TRUE(begun) << begun.error().display();
  EXPECT_TRUE(encoding::is_lower_hex(*begun, 32)) << *begun;
  // Waits for both sides, as each reports on its own. The merges are then read without a further
  // wait, so they have to be done by the time "verified" is reported.
  ASSERT_TRUE(eventually([&] { return scanner.listener->saw("verified") && shower.listener->saw("verified"); }))
      << ::testing::PrintToString(scanner.listener->calls()) << ::testing::PrintToString(shower.listener->calls());

  // Each side took the other into its books, and the control seal keys the
  // peer's lanes with the pairing's secret.
  EXPECT_EQ(scanner.context->merged_peers(), std::vector<std::string>{shower.id()});
  EXPECT_EQ(shower.context->merged_peers(), std::vector<std::string>{scanner.id()});
  auto record = scanner.pairing->record_for_peer(shower.id());
  ASSERT_TRUE(record);
  auto keys = pairing::lane_keys(scanner.pairing)->pairing_record(shower.id());
  ASSERT_TRUE(keys);
  EXPECT_EQ(keys->peer_device_pub, record->peer_device_pub);
  // A peer that was never paired has no keys, so the lookup goes by id and does not fall back on
  // the one record there is.
  EXPECT_FALSE(pairing::lane_keys(scanner.pairing)->pairing_record(std::string(64, 'c')));
  // The same peer has a pairing record but no quick-share one: the two lookups are answered
  // separately.
  EXPECT_FALSE(
      pairing::lane_keys(scanner.pairing)->quick_share_record(shower.id(), control::PairingKeySource::Validity::ValidNow));
}

TEST(NearbyPairingService, AHiddenDeviceAnswersNoHello) {
  Side shower(5), scanner(6);
  auto bound = shower.service->start_receiver(tcp::endpoint(make_address("::1"), 0));
  if (!bound) GTEST_SKIP() << "no IPv6 loopback here: " << bound.error().message();
  auto shown = shower.service->show_link();
  ASSERT_TRUE(shown) << shown.error().display();
  // Hidden only after the code was shown, so the link is good and the port accepts; just the
  // answer to the hello is withheld.
  shower.context->visible = false;
  // Starting still succeeds, because the call returns before the far side has had its say. The
  // refusal arrives later through the listener.
  ASSERT_TRUE(scanner.service->begin_from_qr(loopback_link(*shown, bound->port())));
  ASSERT_TRUE(eventually([&] { return scanner.listener->saw("failed"); }))
      << ::testing::PrintToString(scanner.listener->calls());
  EXPECT_FALSE(shower.listener->saw("verified"));
  EXPECT_TRUE(shower.context->merged_peers().empty());
}

TEST(NearbyPairingService, TheVerbsRefuseWhatTheyCannotStart) {
  const std::string known_bad = "not-a-device-id";
  const std::string stranger(64, 'a');
  // One refusal: how to prepare the side, which verb to call, and the error expected. The message
  // is matched by its ending, so text put in front of it does not matter.
  struct Row {
    std::string name;
    std::function<void(Side&)> setup;
    std::function<Result<std::string>(NearbyPairingService&)> verb;
    ErrorKind kind;
    std::string message;  // how the error's message ends
  };
  const auto show = [](NearbyPairingService& s) { return s.show_link(); };
  const std::string no_lan = "connect to Wi-Fi, or turn Bluetooth on and make this device visible";
  // Some verbs capture the ids above by reference, so those must outlive this table.
  const std::vector<Row> rows = {
      {"no LAN address", [](Side& s) { s.context->lan.reset(); }, show, ErrorKind::NoRadioAvailable, no_lan},
      {"loopback only", [](Side& s) { s.context->lan = tcp::endpoint(make_address("127.0.0.1"), kPairingLanPort); },
       show, ErrorKind::NoRadioAvailable, no_lan},
      {"unspecified", [](Side& s) { s.context->lan = tcp::endpoint(make_address("0.0.0.0"), kPairingLanPort); }, show,
       ErrorKind::NoRadioAvailable, no_lan},
      {"no nearby identity", [](Side& s) { s.context->me.reset(); }, show, ErrorKind::Keystore,
       "Nearby device identity unprovisioned (no device key / TLS cert)"},
      {"unknown device", {}, [&](NearbyPairingService& s) { return s.begin(stranger); }, ErrorKind::Protocol,
       "unknown device " + stranger},
      {"known under a malformed id",
       [&](Side& s) {
         // The address book entry gets begin() past its "unknown device" refusal, so the
         // 15-character id is what it trips over. The stranger in the row above is the reverse: a
         // well-formed id that is in no book.
         s.peers->book_control_addrs[known_bad] = tcp::endpoint(make_address("192.168.7.9"), kPairingLanPort);
       },
       [&](NearbyPairingService& s) { return s.begin(known_bad); }, ErrorKind::Protocol,
       "peer_device_id must be 64 hex chars (SHA-256)"},
      {"code without an address", {},
       [](NearbyPairingService& s) {
         // The code is well formed apart from its empty address, so it parses and is refused only
         // for having nowhere to dial.
         std::array<std::uint8_t, 32> dk{}, fp{};
         std::array<std::uint8_t, 16> n{};
         return s.begin_from_qr(pairing::pairing_link("", "Desk", "desktop", dk, fp, n));
       },
       ErrorKind::NoRadioAvailable, "ask for a code from a device on Wi-Fi"},
      {"code that is no code", {}, [](NearbyPairingService& s) { return s.begin_from_qr("https://example.invalid/"); },
       ErrorKind::Protocol, "not a pn-nearby://v1/pair? URI"},
      {"no Bluetooth sighting", {}, [](NearbyPairingService& s) { return s.begin_over_ble("alias"); },
       ErrorKind::Transport, "no fresh sighting of that device"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // A new side for each row, so that no setup leaks into the next.
    Side side(7);
    // Rows without a setup hold an empty std::function, and calling one would throw.
    if (row.setup) row.setup(side);
    auto r = row.verb(*side.service);
    ASSERT_FALSE(r) << *r;
    EXPECT_EQ(r.error().kind(), row.kind) << r.error().display();
    EXPECT_TRUE(r.error().message().ends_with(row.message)) << r.error().display();
  }
}

TEST(NearbyPairingService, AnIdentityWithoutNameOrTypeShowsTheHostAndADesktop) {
  Side side(8);
  side.context->me->name.clear();
  side.context->me->device_type.clear();
  // The fields were cleared after the service had started, so this passes only if the identity is
  // read from the context at the time of the call.
  auto me = side.service->identity()->local_identity();
  ASSERT_TRUE(me);
  char host[256] = {};
  // One byte less than the buffer is offered, so the last zero stays and the name is terminated
  // even when it had to be cut.
  ASSERT_EQ(::gethostname(host, sizeof host - 1), 0);
  EXPECT_EQ(me->name, host[0] ? std::string(host) : std::string("pellun"));
  EXPECT_EQ(me->device_type, "desktop");
}

// Connects, writes `junk`, shuts the write side and waits at most 5 s for the
// far end to close; false if it stays open.
bool closed_after(const tcp::endpoint& at, std::string_view junk) {
  // Connects over IPv4 loopback and takes only the port from the endpoint, so the listener has to
  // be bound there.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // Reported as "not closed", so a test without a socket fails instead of passing by accident.
  if (fd < 0) return false;
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(at.port());
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool closed = false;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    // Counts as closed for the check after the stop. While the port should still be open, the
    // caller's task count tells a refused connection from a served one.
    closed = true;  // nothing listens any more
  } else {
    (void)::send(fd, junk.data(), junk.size(), MSG_NOSIGNAL);
    ::shutdown(fd, SHUT_WR);
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    char buf[4096];
    while (std::chrono::steady_clock::now() < deadline) {
      pollfd p{fd, POLLIN, 0};
      // A timeout of 100 ms and an error both go back to the deadline check, so a silent far end
      // cannot hold the loop much beyond 5 s.
      if (::poll(&p, 1, 100) <= 0) continue;
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      // 0 is an orderly close and a negative value an error such as a reset, which a server may
      // cause by closing with unread bytes. Either way the far end has let go; an actual reply is
      // thrown away and the wait goes on.
      if (n <= 0) {
        closed = true;
        break;
      }
    }
  }
  ::close(fd);
  return closed;
}

TEST(NearbyPairingService, TheControlPortShrugsOffJunkAndServesNothingAfterTheStop) {
  Side side(9);
  auto bound = side.service->start_receiver(tcp::endpoint(make_address("127.0.0.1"), 0));
  ASSERT_TRUE(bound) << bound.error().display();
  // Read after the receiver has started, so its own tasks are in the baseline. The first piece of
  // junk must then bring the count to loop + 1 and the fourth to loop + 4.
  const std::size_t loop = side.context->spawn_count();
  // Nothing at all, a line of an unknown type, 70,000 bytes without a line end, and raw bytes. The
  // last string is given its length of 4, because it starts with a zero byte and would otherwise
  // come out empty, like the first.
  const std::vector<std::string> junk = {"", "{\"type\":\"no-such-message\"}\n", std::string(70'000, 'x'),
                                         std::string("\0\xff\n\n", 4)};
  for (std::size_t i = 0; i < junk.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_TRUE(closed_after(*bound, junk[i]));
    // Each connection was served on its own task, and the port still accepts.
    EXPECT_TRUE(eventually([&] { return side.context->spawn_count() == loop + i + 1; }));
  }

  // A scanned code's initiator staged before the stop is never dialled.
  auto hooks = side.service->flow_hooks();
  auto qr = nearby::parse_pairing_qr(loopback_link(
      pairing::pairing_link("192.168.7.6:53318", "Desk", "desktop", pairing::test::device(10).device_pub,
                            std::array<std::uint8_t, 32>{}, std::array<std::uint8_t, 16>{}),
      bound->port()));
  ASSERT_TRUE(qr) << qr.error().display();
  // Only stages the initiator: dialling is the separate call made after the stop.
  auto staged = hooks->begin_initiator_from_qr(*qr, "");
  ASSERT_TRUE(staged) << staged.error().display();

  side.service->async_stop();
  // Read after the stop, so tasks spawned up to then do not count against the checks below.
  const std::size_t before = side.context->spawn_count();
  // Has to return without spawning, although the initiator was staged while the service still ran.
  hooks->spawn_lan_initiator(tcp::endpoint(make_address("::1"), bound->port()), *staged);
  EXPECT_TRUE(closed_after(*bound, "{}\n"));
  // That nothing happens cannot be waited for with eventually(), so a late spawn gets this long to
  // show itself.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(side.context->spawn_count(), before);
}

}  // namespace
}  // namespace pn::nearby_pairing
