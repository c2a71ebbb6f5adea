/*
 * Tests the start of the core, first by calling install_platform_adapters directly and then
 * through the new_core command. Wiring replaces the clock, the session opening and the hardware
 * probes with fakes that count their calls and can be held at a Gate, so a test decides when a
 * slow probe answers and moves the time-outs by hand. The probes may still run on their own
 * threads after the program gave up on them, so Wiring releases the gates and waits for them
 * before it goes away. The adapters, the network cost and QUIT_ON_CLOSE are shared by the whole
 * process, and tests that depend on them set or reset them first.
 */
#include <stdlib.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "commands/lifecycle.hpp"
#include "peer_wifi/peer_wifi.hpp"
#include "support/harness.hpp"
#include "support/session_fixture.hpp"
#include "session/settings/settings_service.hpp"
#include "wires/ble/service.hpp"

namespace pn::desktop {
namespace {

using commands::PlatformWiring;
using test::desktop_error;
using test::Harness;
namespace fs = std::filesystem;

// A latch a fake probe or opening waits on.
class Gate {
 public:
  // Counts before the caller goes on to wait, so a test that sees the arrival knows that the fake
  // has been entered.
  void arrive() {
    std::lock_guard lock(mutex_);
    ++arrived_;
    cv_.notify_all();
  }
  // Has no time limit: whoever sets a gate relies on open() being called, at the latest by
  // Wiring's destructor.
  void wait_open() {
    std::unique_lock lock(mutex_);
    cv_.wait(lock, [&] { return open_; });
  }
  // Gives up after 30 real seconds and returns false, so a probe that never starts fails the test
  // instead of hanging it. More arrivals than n also satisfy it.
  bool wait_arrived(int n) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, std::chrono::seconds(30), [&] { return arrived_ >= n; });
  }
  // There is no way to close the gate again; later waiters pass straight through.
  void open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  int arrived_ = 0;
  bool open_ = false;
};

// Counts a fake probe or opening while it runs: a probe the program gave up
// on still runs on its own thread, and the wiring it reads must outlive it.
class Running {
 public:
  // Holds a reference, so the counter must outlive this object. The destructor lowers it on every
  // way out of the fake, early returns and exceptions included.
  explicit Running(std::atomic<int>& n) : n_(n) { ++n_; }
  ~Running() { --n_; }
  Running(const Running&) = delete;
  Running& operator=(const Running&) = delete;

 private:
  std::atomic<int>& n_;
};

struct Wiring {
  Wiring() {
    clock = std::make_shared<ManualClock>();
    w.clock = clock;
    // Knows one variable, the switch for the adapter, and reports every other name as unset, so
    // the machine's real environment has no influence. The flag is read at each call.
    w.env = [this](const char* name) -> std::optional<std::string> {
      if (std::string_view(name) == "PN_BLE_DISABLE_ADAPTER" && ble_disabled) return std::string();
      return std::nullopt;
    };
    // Stands in for the real opening but ends in a real session on the fixture's options, with the
    // directory and adapters it was handed. The count and the thread's name are taken before the
    // gate, so a held or failing opening is recorded too.
    w.open_session = [this](const fs::path& dir, PlatformAdapters adapters) -> Result<std::shared_ptr<CoreSession>> {
      const Running running(in_flight);
      opened_on = std::string(current_thread_name());
      ++opens;
      if (open_gate) {
        open_gate->arrive();
        open_gate->wait_open();
      }
      // Looked at after the gate and on each call, so a test can clear the error and try again
      // with the same wiring.
      if (open_error) return std::unexpected(*open_error);
      OpenOptions o = fixture.options();
      o.data_dir = dir;
      o.platform = std::move(adapters);
      return CoreSession::open(std::move(o));
    };
    // An empty adapter_answer means a probe that returns without ever answering. The value is read
    // after the gate, so a test may change it while the probe is held.
    w.probe_ble_adapter = [this](const std::function<void(bool)>& answer) {
      const Running running(in_flight);
      ++adapter_probes;
      if (adapter_gate) {
        adapter_gate->arrive();
        adapter_gate->wait_open();
      }
      if (adapter_answer) answer(*adapter_answer);
    };
    // Works like the adapter's probe, but answers with a number for the role.
    w.probe_ble_peripheral_role = [this](const std::function<void(std::uint8_t)>& answer) {
      const Running running(in_flight);
      ++role_probes;
      if (role_gate) {
        role_gate->arrive();
        role_gate->wait_open();
      }
      if (role_answer) answer(*role_answer);
    };
    w.probe_peer_wifi = [] { return PeerWifiCaps{}; };
    // The cost thread may read once more after the test is gone: the gate
    // it reports to lives as long as the reader.
    w.read_network_cost = [gate = cost_read] {
      gate->arrive();
      return net_cost::NetworkCost::Metered;
    };
    w.console = [this](std::string_view line) {
      std::lock_guard lock(mutex);
      lines.emplace_back(line);
    };
  }
  // Opens the gates first, since a fake held at one could never finish, and then waits for the
  // running ones to leave. They use this object's members through the captured pointer. The wait
  // is bounded at 10,000 rounds of one millisecond.
  ~Wiring() {
    for (auto* g : {adapter_gate.get(), role_gate.get(), open_gate.get()})
      if (g) g->open();
    for (int i = 0; i < 10'000 && in_flight.load() > 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }

  pn::test::SessionFixture fixture;
  std::shared_ptr<ManualClock> clock;
  PlatformWiring w;
  bool ble_disabled = false;
  // By default there is no adapter, so tests that are not about the radio get a core without one.
  std::optional<bool> adapter_answer = false;
  std::optional<std::uint8_t> role_answer = 2;
  std::unique_ptr<Gate> adapter_gate, role_gate, open_gate;
  std::optional<PnError> open_error;
  std::atomic<int> adapter_probes{0}, role_probes{0}, opens{0};
  std::atomic<int> in_flight{0};
  std::string opened_on;
  std::shared_ptr<Gate> cost_read = std::make_shared<Gate>();
  std::mutex mutex;
  std::vector<std::string> lines;
};

const char* const kNoAdapter =
    "[pellun/ble] no Bluetooth LE adapter — BLE control plane stays unregistered (LAN/server transports unaffected)";

// Switched off is not the same as absent: a radio is registered, but one that can do nothing. The
// probes' counters show that the hardware was not asked, and no line is written about it.
TEST(InstallPlatformAdapters, WithTheAdapterSwitchedOffTheInertRadioIsRegisteredWithoutProbing) {
  Wiring f;
  f.ble_disabled = true;
  auto s = commands::install_platform_adapters(f.fixture.data_dir(), f.w);
  ASSERT_TRUE(s) << s.error().display();
  auto radio = (*s)->ble_control->radio();
  ASSERT_TRUE(radio);
  EXPECT_EQ(radio->capabilities(), (BleRadioCapsReport{0, 0, 1, 0}));
  EXPECT_TRUE(radio->start_scan());  // taken, and dropped by the inert actor
  EXPECT_EQ(f.adapter_probes, 0);
  EXPECT_EQ(f.role_probes, 0);
  EXPECT_TRUE(f.lines.empty());
}

TEST(InstallPlatformAdapters, WithoutAnAdapterTheCoreGetsNoRadio) {
  Wiring f;
  auto s = commands::install_platform_adapters(f.fixture.data_dir(), f.w);
  ASSERT_TRUE(s);
  EXPECT_FALSE((*s)->ble_control->radio());
  EXPECT_EQ(f.lines, std::vector<std::string>{kNoAdapter});
  // Without an adapter its role is of no interest, so the second probe is skipped.
  EXPECT_EQ(f.role_probes, 0);
}

TEST(InstallPlatformAdapters, ASilentAdapterProbeCountsAsNoAdapterAfterFiveSeconds) {
  Wiring f;
  f.adapter_gate = std::make_unique<Gate>();
  // Runs on another thread because the call blocks until the probe answers or the manual clock
  // reaches the limit, and this thread has to move that clock.
  auto done = std::async(std::launch::async, [&] { return commands::install_platform_adapters(f.fixture.data_dir(), f.w); });
  // The clock may move only once the probe is running.
  ASSERT_TRUE(f.adapter_gate->wait_arrived(1));
  f.clock->advance(std::chrono::milliseconds(4999));
  // At 4999 ms the call must still be waiting. The 100 ms here are real time, given to a wrong
  // early return to show itself.
  EXPECT_EQ(done.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
  f.clock->advance(std::chrono::milliseconds(1));
  auto s = done.get();
  ASSERT_TRUE(s);
  EXPECT_FALSE((*s)->ble_control->radio());
  EXPECT_EQ(f.lines, (std::vector<std::string>{"[pellun/ble] Bluetooth adapter probe did not answer within 5s — "
                                               "treating this machine as having no radio",
                                               kNoAdapter}));
  // Its late answer changes nothing.
  f.adapter_answer = true;
  f.adapter_gate->open();
}

TEST(InstallPlatformAdapters, TheRadioTakesTheRoleTheProbeReportsOrCentralWhenItIsSilent) {
  {
    Wiring f;
    f.adapter_answer = true;
    auto s = commands::install_platform_adapters(f.fixture.data_dir(), f.w);
    ASSERT_TRUE(s);
    // Only the second field differs between the two halves: 1 with the role the probe reports, 0
    // when it stays silent.
    EXPECT_EQ((*s)->ble_control->radio()->capabilities(), (BleRadioCapsReport{1, 1, 1, 0}));
    EXPECT_TRUE(f.lines.empty());
  }
  Wiring f;
  f.adapter_answer = true;
  f.role_gate = std::make_unique<Gate>();
  auto done = std::async(std::launch::async, [&] { return commands::install_platform_adapters(f.fixture.data_dir(), f.w); });
  ASSERT_TRUE(f.role_gate->wait_arrived(1));
  // The role probe has a limit of its own, three seconds. Running into it keeps the radio and
  // costs only the peripheral role.
  f.clock->advance(std::chrono::milliseconds(3000));
  auto s = done.get();
  ASSERT_TRUE(s);
  EXPECT_EQ((*s)->ble_control->radio()->capabilities(), (BleRadioCapsReport{1, 0, 1, 0}));
  EXPECT_EQ(f.lines, std::vector<std::string>{
                         "[pellun/ble] ERROR peripheral-role probe did not answer within 3s — staying CENTRAL-ONLY"});
}

TEST(InstallPlatformAdapters, PeerWifiAndTheNetworkCostAreRegisteredProcessWide) {
  Wiring f;
  auto s = commands::install_platform_adapters(f.fixture.data_dir(), f.w);
  ASSERT_TRUE(s);
  auto adapter = platform::peer_wifi::adapter();
  ASSERT_TRUE(adapter);
  EXPECT_EQ(adapter, peer_wifi::shell_adapter());
  EXPECT_EQ(platform::peer_wifi::adapter_status(), PeerWifiCaps{});
  ASSERT_TRUE(platform::net_cost::provider());
  ASSERT_TRUE(f.cost_read->wait_arrived(1));
  // The "pn-net-cost" thread writes its first reading into the cell.
  for (int i = 0; i < 3000 && platform::net_cost::current_cost() != net_cost::NetworkCost::Metered; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_EQ(platform::net_cost::current_cost(), net_cost::NetworkCost::Metered);
}

TEST(InstallPlatformAdapters, AFailedOpeningTouchesNoAdapter) {
  Wiring f;
  // An adapter of the test's own is put in the process-wide slot. Finding the very same one
  // afterwards proves that nothing was registered, while an empty slot could have been left over
  // from before.
  auto sentinel = peer_wifi::make_peer_wifi_adapter(PeerWifiCaps{});
  platform::peer_wifi::set_adapter(sentinel);
  f.open_error = PnError::keystore("locked");
  auto s = commands::install_platform_adapters(f.fixture.data_dir(), f.w);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error(), PnError::keystore("locked"));
  EXPECT_EQ(platform::peer_wifi::adapter(), sentinel);
  // The opening comes before the probes, so its failure leaves them unasked.
  EXPECT_EQ(f.adapter_probes, 0);
}

// new_core through the dispatcher, on a data home of the test's own.
class NewCore : public ::testing::Test {
 protected:
  // Points the data home into the fixture's directory before the first command runs, so no real
  // user data is touched.
  void SetUp() override {
    home = wiring.fixture.dir.path() / "home";
    ::setenv("PN_DATA_HOME", home.c_str(), 1);
    // The commands get a copy of the wiring, but the functions in it still point to the fixture's
    // Wiring. Gates and errors that a test sets later therefore take effect.
    h.states->manage(std::make_shared<PlatformWiring>(wiring.w));
    // A global that outlives each test; one of them leaves it true, which would spoil the checks
    // of those that run after it.
    QUIT_ON_CLOSE = false;
  }
  void TearDown() override { ::unsetenv("PN_DATA_HOME"); }
  fs::path data() const { return home / "pellun"; }
  std::shared_ptr<CoreSession> session() { return *h.state().session.lock(); }

  // Declared before the harness and so destroyed after it: the state's wiring calls into this
  // object.
  Wiring wiring;
  fs::path home;
  Harness h;
};

TEST_F(NewCore, OpensTheCoreOnAnOffloadThreadAndAnswersNull) {
  const Reply r = h.call("new_core", R"({"downloadDir":null})");
  ASSERT_TRUE(r.ok) << r.value;
  EXPECT_EQ(r.value, Json(nullptr));
  // The name is recorded inside the opening itself, which shows that the work left the thread that
  // called the command.
  EXPECT_EQ(wiring.opened_on, "pn-desktop-offload");
  ASSERT_TRUE(session());
  EXPECT_EQ(session()->data_dir(), data());
  EXPECT_EQ(*h.state().app_dir.lock(), data());
  EXPECT_EQ(session()->settings().download_dir().first, data() / "downloads");
  EXPECT_TRUE(fs::is_directory(data() / "downloads"));
  EXPECT_FALSE(QUIT_ON_CLOSE);
  EXPECT_EQ(h.call("get_init_state").value, Json("NotInitialized"));
  EXPECT_EQ(h.call("get_device_id").value, Json(*session()->keystore().device_id_hex()));

  // A second call returns at once, whatever it asks for.
  auto first = session();
  // Asks for another folder on purpose. The core is already open, so the argument is not acted on:
  // the folder is not made, the setting stays and the opening count remains one.
  const Reply again = h.call("new_core", R"({"downloadDir":")" + (home / "elsewhere").string() + R"("})");
  EXPECT_EQ(again.value, Json(nullptr));
  EXPECT_EQ(session(), first);
  EXPECT_EQ(session()->settings().download_dir().first, data() / "downloads");
  EXPECT_FALSE(fs::exists(home / "elsewhere"));
  EXPECT_EQ(wiring.opens, 1);
}

TEST_F(NewCore, TheDownloadFolderIsTheOneAskedForWhenItCanBeMade) {
  // Neither level exists yet, so the command has to create the parents too.
  const fs::path wanted = home / "in" / "box";
  ASSERT_TRUE(h.call("new_core", R"({"downloadDir":")" + wanted.string() + R"("})").ok);
  EXPECT_EQ(session()->settings().download_dir().first, wanted);
  EXPECT_TRUE(fs::is_directory(wanted));
}

TEST_F(NewCore, AFolderThatCannotBeMadeGivesWayToTheDefaultSilently) {
  fs::create_directories(home);
  // A regular file stands where a parent folder is needed, so creating "sub" below it must fail.
  // The command still succeeds, with the default folder.
  std::ofstream(home / "file") << "x";
  ASSERT_TRUE(h.call("new_core", R"({"downloadDir":")" + (home / "file" / "sub").string() + R"("})").ok);
  EXPECT_EQ(session()->settings().download_dir().first, data() / "downloads");
}

TEST_F(NewCore, AFolderNameWithANulIsRefusedForTheDefault) {
  // The system would see the name cut at the NUL: another folder than the one stored.
  const fs::path wanted = home / "in";
  // The JSON escape becomes a real NUL inside the decoded string. Neither the full name nor the
  // part before the NUL may be created.
  ASSERT_TRUE(h.call("new_core", R"({"downloadDir":")" + wanted.string() + R"(\u0000tail"})").ok);
  EXPECT_EQ(session()->settings().download_dir().first, data() / "downloads");
  EXPECT_FALSE(fs::exists(wanted));
}

TEST_F(NewCore, AQuitOnCloseEntryOfAnyKindSetsTheFlag) {
  // A directory in place of a file: only the entry's existence counts, not its type or content.
  fs::create_directories(data() / "quit-on-close");
  ASSERT_TRUE(h.call("new_core", R"({"downloadDir":""})").ok);
  EXPECT_TRUE(QUIT_ON_CLOSE);
}

TEST_F(NewCore, ADataDirectoryThatCannotBeMadeIsAnIoErrorAndTheCoreStaysAbsent) {
  fs::create_directories(wiring.fixture.dir.path());
  // The data home itself is a regular file here, so the application's folder cannot be made below
  // it. This is found before the opening, hence the count of zero.
  std::ofstream(home) << "a file where the folder goes";
  const Reply r = h.call("new_core");
  ASSERT_FALSE(r.ok);
  EXPECT_EQ(r.value["code"], "Io");
  EXPECT_EQ(r.value["errorCode"], "E-1802");
  const std::string message = r.value["message"];
  EXPECT_TRUE(message.starts_with("create app dir " + data().string() + ": ")) << message;
  EXPECT_FALSE(session());
  EXPECT_EQ(wiring.opens, 0);
}

TEST_F(NewCore, AFailedOpeningStoresNothingAndMayBeRetried) {
  wiring.open_error = PnError::keystore("cannot unlock");
  const Reply r = h.call("new_core");
  // Comparing the dumped text fixes the order of the fields along with their values.
  EXPECT_EQ(r.value.dump(), R"({"code":"Keystore","message":"cannot unlock","errorCode":"E-1801"})");
  EXPECT_FALSE(session());
  // The directory must stay unset together with the session, so the state does not look half
  // initialised and the retry below starts from the beginning.
  EXPECT_FALSE(*h.state().app_dir.lock());
  EXPECT_EQ(h.call("get_account_id").value, desktop_error("Internal", "core not initialised (call new_core first)"));
  wiring.open_error.reset();
  EXPECT_TRUE(h.call("new_core").ok);
  EXPECT_TRUE(session());
}

TEST_F(NewCore, ABadArgumentIsTheShellsText) {
  // A wrong argument type is answered with a plain string and not with the usual error object,
  // before the command does any work.
  EXPECT_EQ(h.call("new_core", R"({"downloadDir":5})").value,
            Json("invalid args `downloadDir` for command `new_core`: invalid type: integer `5`, expected a string"));
  EXPECT_EQ(wiring.opens, 0);
}

TEST_F(NewCore, CallsInFlightNeitherBlockTheCallerNorOpenTheCoreTwice) {
  wiring.open_gate = std::make_unique<Gate>();
  std::vector<std::future<Reply>> answers;
  for (int i = 0; i < 3; ++i) {
    // The promise is shared with the resolver, because the answer arrives after this round of the
    // loop has ended.
    auto done = std::make_shared<std::promise<Reply>>();
    answers.push_back(done->get_future());
    Invocation inv = h.invocation("new_core");
    inv.resolver = Resolver([done](Reply r) { done->set_value(std::move(r)); });
    ASSERT_TRUE(h.dispatcher.dispatch(std::move(inv)));  // returns while the opening waits
  }
  // One arrival is enough: it shows that the first opening is held while the other two calls are
  // pending.
  ASSERT_TRUE(wiring.open_gate->wait_arrived(1));
  // The calling thread is free: other commands answer meanwhile.
  EXPECT_EQ(h.call("get_init_state").value, Json("NotInitialized"));
  EXPECT_EQ(h.call("core_version").value, Json("0.6.1"));
  // A wait of zero only asks for the state: none of the three may be answered before the core is
  // open.
  for (auto& a : answers) EXPECT_EQ(a.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
  wiring.open_gate->open();
  for (auto& a : answers) {
    ASSERT_EQ(a.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    EXPECT_EQ(a.get().value, Json(nullptr));
  }
  // All three calls were answered with null, yet the core was opened once, so the later ones took
  // over the session of the first.
  EXPECT_EQ(wiring.opens, 1);
  EXPECT_TRUE(session());
}

}  // namespace
}  // namespace pn::desktop
