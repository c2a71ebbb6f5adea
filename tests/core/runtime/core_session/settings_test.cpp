/*
 * Opens core sessions on a fixture's data directory and checks what a settings change leaves in
 * memory, in the JSON files and in a listener's counters, with storage that can be told to fail,
 * captured logs and a clock the test moves by hand. The lifecycle tests send foreground and
 * background edges and watch the reconnect work they set off. The lifecycle row, its sequence
 * counter and the HTTPS client pool belong to the process, not to a session, so these tests draw
 * new numbers, set a known state first and count changes from a baseline.
 */
#include <sys/stat.h>

#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "session/app_lifecycle.hpp"
#include "runtime/core_session/core_session.hpp"
#include "session/settings/settings_service.hpp"
#include "support/ble_fakes.hpp"
#include "support/failing_storage.hpp"
#include "core/wires/signal/signal_fixture.hpp"
#include "session/signal/signal_service.hpp"
#include "support/log_capture.hpp"
#include "services/pairing/pairing_service.hpp"
#include "support/session_fixture.hpp"
#include "wires/ble/service.hpp"
#include "wires/server_api/pool.hpp"

namespace pn {
namespace {

using test::SessionFixture;

// Counts notifications by kind. The counters are atomic, so a callback on another thread can raise
// them while the test reads.
struct Listener final : TransferOfferListener {
  void on_transfer_history_changed() override { ++history; }
  void on_settings_changed() override { ++settings; }
  std::atomic<int> history{0};
  std::atomic<int> settings{0};
};

// How many looks found the process's shared HTTPS clients emptied since the
// look before (after an emptying the next get builds a fresh client): look
// after every edge to count each.
class PoolResets {
 public:
  // Takes the baseline: nothing is held yet, so this first look cannot count as a reset.
  PoolResets() { look(); }
  // Gives up its own handle, then empties the pool, so the client used here is not handed on to
  // whatever runs next in the process.
  ~PoolResets() {
    held_.reset();
    server_api::pool::reset_clients();
  }
  // Returns the running total, not the change since the last call: two edges that each empty the
  // pool read 1, then 2.
  int operator()() {
    look();
    return count_;
  }

 private:
  // A void function of its own because a gtest ASSERT returns from its function without a value,
  // which neither a constructor nor the int-returning operator allows.
  void look() {
    auto now = server_api::pool::shared_client();
    ASSERT_TRUE(now) << now.error();
    if (held_ && now->get() != held_.get()) ++count_;
    held_ = *now;  // held, so a fresh client never reuses its address
  }
  server_api::pool::ClientHandle held_;
  int count_ = 0;
};

// What the signal service logs for each foreground kick while no server is set.
constexpr std::string_view kDeferredKick =
    "WS kick deferred — no signal server configured yet (replayed on set_server_url)";

TEST(AppSettings, ASetterWritesTheWholeRecordInOrderAndNotifiesOnce) {
  SessionFixture f;
  auto s = f.open();
  auto listener = std::make_shared<Listener>();
  s->set_offer_listener(listener);
  ASSERT_TRUE(s->settings().set_read_receipts(true));
  // One setter writes every field, unset ones as null, so the exact string also pins the field
  // order and the defaults.
  EXPECT_EQ(f.read_file("app_settings.json"),
            R"({"auto_lock_minutes":null,"presence_online":true,"read_receipts":true,"pin":null})");
  struct stat st{};
  ASSERT_EQ(::stat((f.data_dir() / "app_settings.json").c_str(), &st), 0);
  // The mask drops the file type bits; what remains must be read and write for the owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_TRUE(s->settings().set_auto_lock_minutes(15));
  EXPECT_EQ(f.read_file("app_settings.json"),
            R"({"auto_lock_minutes":15,"presence_online":true,"read_receipts":true,"pin":null})");
  EXPECT_EQ(listener->settings, 2);

  // A PIN record as the PIN commands leave it, read back at the next open.
  ASSERT_TRUE(s->settings().update_app_settings(
      [](AppPrefs& p) {
        // Written exactly as given, negative lock time included; set_app_pin, by contrast, zeroes
        // the failures and the lock.
        p.pin = PinRecord{std::string(32, 'a'), std::string(64, 'b'), 3, -5};
      },
      false));
  EXPECT_EQ(f.read_file("app_settings.json"),
            R"({"auto_lock_minutes":15,"presence_online":true,"read_receipts":true,"pin":{"salt":")" +
                std::string(32, 'a') + R"(","hash":")" + std::string(64, 'b') + R"(","failures":3,"locked_until":-5}})");
  // The false passed to update_app_settings means save without notifying, so the count stays at
  // the two setters' calls.
  EXPECT_EQ(listener->settings, 2);
  // The fixture and the test each own the session; both must let go before the next open can show
  // what was read from disk.
  f.session.reset();
  s.reset();
  auto again = f.open();
  EXPECT_TRUE(again->settings().app_pin_is_set());
  EXPECT_EQ(again->settings().auto_lock_minutes(), 15u);
}

TEST(AppSettings, TheAutoLockWindowIsBounded) {
  SessionFixture f;
  auto s = f.open();
  // The values just outside each end of the range. Zero is an error and not a way to switch the
  // lock off; an empty optional does that.
  for (std::uint32_t bad : {0u, 1441u}) {
    auto r = s->settings().set_auto_lock_minutes(bad);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), ErrorKind::InvalidArgument);
    EXPECT_EQ(r.error().message(), fmt::format("auto-lock window must be 1..=1440 minutes, got {}", bad));
  }
  EXPECT_TRUE(s->settings().set_auto_lock_minutes(1440));
  EXPECT_TRUE(s->settings().set_auto_lock_minutes(std::nullopt));
  EXPECT_FALSE(s->settings().auto_lock_minutes());
}

TEST(AppSettings, AFailedWriteKeepsTheValueInMemoryAndSendsNoNotification) {
  SessionFixture f;
  auto storage = std::make_shared<test::FailingStorage>(f.data_dir());
  auto o = f.options();
  o.storage = storage;
  auto s = f.open(o);
  auto listener = std::make_shared<Listener>();
  s->set_offer_listener(listener);
  storage->fail_writes_of("app_settings.json");
  auto r = s->settings().set_read_receipts(true);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ErrorKind::Io);
  EXPECT_EQ(r.error().message(), "write app settings: No space left on device");
  EXPECT_FALSE(std::filesystem::exists(f.data_dir() / "app_settings.json"));
  // The new value is set before the write and not rolled back when it fails, so the caller gets an
  // error while the session already acts on the setting.
  EXPECT_TRUE(s->settings().read_receipts_enabled());
  EXPECT_EQ(listener->settings, 0);
  // No temporary file is left beside it.
  for (const auto& e : std::filesystem::directory_iterator(f.data_dir()))
    EXPECT_FALSE(e.path().filename().string().starts_with(".app_settings.json.tmp.")) << e.path();
}

TEST(AppSettings, PinSettersNotifyAndAVerificationPersistsQuietly) {
  SessionFixture f;
  auto storage = std::make_shared<test::FailingStorage>(f.data_dir());
  auto o = f.options();
  o.storage = storage;
  auto s = f.open(o);
  auto listener = std::make_shared<Listener>();
  s->set_offer_listener(listener);
  const std::string salt(32, 'c'), hash(64, 'd');
  // A new PIN starts unlocked with no failures whatever the caller left in it.
  ASSERT_TRUE(s->settings().set_app_pin(PinRecord{salt, hash, 9, 77}));
  const auto pin_json = [&](int failures, std::int64_t locked) {
    return R"({"auto_lock_minutes":null,"presence_online":true,"read_receipts":false,"pin":{"salt":")" + salt +
           R"(","hash":")" + hash + R"(","failures":)" + std::to_string(failures) + R"(,"locked_until":)" +
           std::to_string(locked) + "}}";
  };
  // The caller passed 9 failures and a lock of 77; both come out as 0.
  EXPECT_EQ(f.read_file("app_settings.json"), pin_json(0, 0));
  EXPECT_EQ(listener->settings, 1);

  // The callback edits the stored record in place and the result is saved, but no listener hears
  // of it: the settings count stays at 1 from set_app_pin.
  s->settings().record_pin_verification([](PinRecord& p) {
    ++p.failures;
    p.locked_until = 1'700'000'000;
  });
  EXPECT_EQ(f.read_file("app_settings.json"), pin_json(1, 1'700'000'000));
  EXPECT_EQ(listener->settings, 1);

  // A failed write is only a warning; the count stays in memory.
  test::LogCapture logs;
  storage->fail_writes_of("app_settings.json");
  s->settings().record_pin_verification([](PinRecord& p) { ++p.failures; });
  auto warned = logs.with_message("persist app pin state failed");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0].target, "pn::svc::settings");
  EXPECT_EQ(warned[0].field("error"), "io error: write app settings: No space left on device");
  // Failures went 0, 1, 2: the last step reached memory only, and the file still says 1.
  EXPECT_EQ(s->settings().app_settings().pin->failures, 2u);
  EXPECT_EQ(listener->settings, 1);

  storage->heal();
  // Clearing the PIN goes through the notifying setter again, and the whole record goes with it,
  // failure count and lock included.
  ASSERT_TRUE(s->settings().set_app_pin(std::nullopt));
  EXPECT_FALSE(s->settings().app_pin_is_set());
  EXPECT_EQ(f.read_file("app_settings.json"),
            R"({"auto_lock_minutes":null,"presence_online":true,"read_receipts":false,"pin":null})");
  EXPECT_EQ(listener->settings, 2);
}

TEST(AppSettings, ConcurrentSettersLeaveTheLastCopyOnDisk) {
  SessionFixture f;
  auto s = f.open();
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&, i] {
      // Thread i writes 1 + 20i to 20 + 20i, so the eight threads cover 1 to 160 with no value
      // twice, all within the 1440 limit. A stale copy on disk therefore cannot pass for the
      // newest one.
      for (int k = 0; k < 20; ++k)
        ASSERT_TRUE(s->settings().set_auto_lock_minutes(static_cast<std::uint32_t>(1 + i * 20 + k)));
    });
  for (auto& t : threads) t.join();
  // The file holds what memory holds: no older copy was renamed in last.
  EXPECT_EQ(f.read_file("app_settings.json"), record::write(s->settings().app_settings()));
}

TEST(AppSettings, SwitchingPresenceOnRearmsOnItsOwnThreadAndOffStopsBoth) {
  SessionFixture f;
  f.make_account();
  auto s = f.open();
  {
    // No server yet: the heartbeat is still tried after the failed WS.
    test::LogCapture logs;
    const std::string no_heartbeat =
        "presence re-arm: no heartbeat (no signal server configured; call set_signal_server)";
    ASSERT_TRUE(s->settings().set_presence_online(true));
    // The setter returns before the re-arm thread is done, hence the wait of up to 2000 short
    // sleeps. It waits for the heartbeat line because that one is logged after the WS line, so
    // both can be counted next.
    for (int i = 0; i < 2000 && logs.with_message(no_heartbeat).empty(); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(logs.with_message("presence re-arm: no WS (no signal server configured)").size(), 1u);
    EXPECT_EQ(logs.with_message(no_heartbeat).size(), 1u);
  }
  // With a server both come up, and switching off stops both.
  const auto device = signalling::test::device_of(*s->identity_ids());
  test::WsScriptServer server(signalling::test::registering(device));
  ASSERT_TRUE(s->signal_service()->set_server_url(server.url()));
  ASSERT_TRUE(s->settings().set_presence_online(true));
  auto& heartbeat = s->signal_service()->heartbeat();
  // Coming up is again waited for, since the re-arm runs on its own thread. Going down is checked
  // straight after the setter, which must have stopped both by the time it returns.
  ASSERT_TRUE(signalling::test::eventually(
      [&] { return s->signal_service()->signal_client() != nullptr && heartbeat.running(); }));
  ASSERT_TRUE(s->settings().set_presence_online(false));
  EXPECT_EQ(s->signal_service()->signal_client(), nullptr);
  EXPECT_FALSE(heartbeat.running());
  EXPECT_FALSE(s->settings().presence_online());
}

TEST(AppSettings, ARearmAfterTheSessionIsGoneDoesNothing) {
  SessionFixture f;
  // Only the fixture keeps the session alive here, so resetting it leaves the weak pointer empty.
  // The log capture starts afterwards, which keeps the shutdown's own lines out of the check.
  std::weak_ptr<CoreSession> weak = f.open();
  f.session.reset();
  test::LogCapture logs;
  CoreSession::rearm_presence(weak);
  for (const auto& e : logs.events()) EXPECT_FALSE(e.message.starts_with("presence re-arm")) << e.message;
}

// ---- lifecycle --------------------------------------------------------------------

TEST(AppLifecycle, EdgesChangeTheRowStaleOnesAreRefused) {
  test::LogCapture logs;
  // Numbers from the process's counter, as every edge takes them.
  const std::uint64_t a = sm::next_lifecycle_seq();
  const std::uint64_t b = sm::next_lifecycle_seq();
  const std::uint64_t c = sm::next_lifecycle_seq();
  const std::uint64_t d = sm::next_lifecycle_seq();
  // The result is not checked: the row may already be in the foreground from earlier in the
  // process. Mind the flag: true means background here, while on_app_foreground takes true for
  // foreground.
  app_lifecycle::record_edge(false, a);
  EXPECT_TRUE(app_lifecycle::record_edge(true, b));
  auto bg = app_lifecycle::current_edge();
  ASSERT_TRUE(bg);
  EXPECT_EQ(bg->state, sm::AppLifecycleSpec::State::Background);
  EXPECT_EQ(bg->seq, b);

  // The number c is newer than b, yet an edge to the state already held changes nothing.
  EXPECT_FALSE(app_lifecycle::record_edge(true, c));  // repeated: seq and since stay
  EXPECT_EQ(app_lifecycle::current_edge()->seq, b);
  EXPECT_EQ(app_lifecycle::current_edge()->since_ms, bg->since_ms);
  EXPECT_FALSE(app_lifecycle::record_edge(false, a));  // stale
  EXPECT_EQ(app_lifecycle::current_edge()->state, sm::AppLifecycleSpec::State::Background);
  auto stale = logs.with_message("state table event names a row this table is not holding");
  // Only the stale edge is logged as refused; the repeated one passes without this line.
  ASSERT_EQ(stale.size(), 1u);
  EXPECT_EQ(stale[0].field("cause"), "out-of-order lifecycle edge");

  EXPECT_TRUE(app_lifecycle::record_edge(false, d));
  EXPECT_EQ(app_lifecycle::current_edge()->seq, d);
  // The test's earlier edges log transitions too, so just the last one is compared.
  auto moves = logs.with_message("state table transition");
  ASSERT_FALSE(moves.empty());
  EXPECT_EQ(moves.back().field("from"), "Some(Background)");
  EXPECT_EQ(moves.back().field("to"), "Some(Foreground)");
}

// Members are destroyed in reverse order: the session handle first, then the log capture, the pool
// watcher and the fixture last. Keep s below the others when adding members.
class ForegroundKick : public ::testing::Test {
 protected:
  void SetUp() override {
    s = f.open();
    s->on_app_foreground(false);  // every test starts from the background
    // Capture and pool baseline start after the background edge, so nothing from the set-up is
    // counted.
    logs.emplace();
    resets.emplace();
  }
  // The signal service's kicks since the set-up.
  std::size_t kicks() const { return logs->with_message(kDeferredKick).size(); }
  SessionFixture f;
  std::optional<PoolResets> resets;
  std::optional<test::LogCapture> logs;
  std::shared_ptr<CoreSession> s;
};

TEST_F(ForegroundKick, ARepeatedEdgeWithinFiveSecondsStopsAtTheDebounce) {
  // The clock has not moved since the set-up's background edge, but this edge changes the state,
  // so the debounce does not hold it back.
  s->on_app_foreground(true);
  EXPECT_EQ((*resets)(), 1);
  EXPECT_EQ(kicks(), 1u);
  f.advance(std::chrono::milliseconds(2000));
  s->on_app_foreground(true);
  EXPECT_EQ((*resets)(), 1);
  EXPECT_EQ(kicks(), 1u);
  f.advance(std::chrono::milliseconds(2999));  // 4.999 s: still within
  s->on_app_foreground(true);
  EXPECT_EQ((*resets)(), 1);
}

TEST_F(ForegroundKick, ARepeatedEdgeAfterFiveSecondsKicksAgainAndRaisesTheSeq) {
  s->on_app_foreground(true);
  EXPECT_EQ((*resets)(), 1);
  const auto first = *app_lifecycle::current_edge();
  f.advance(std::chrono::milliseconds(6000));
  s->on_app_foreground(true);
  EXPECT_EQ((*resets)(), 2);
  EXPECT_EQ(kicks(), 2u);
  const auto second = *app_lifecycle::current_edge();
  // A repeated edge that gets past the debounce takes a new number, but since_ms stays: the app
  // has been in the foreground since the first edge.
  EXPECT_GT(second.seq, first.seq);
  EXPECT_EQ(second.since_ms, first.since_ms);
}

TEST_F(ForegroundKick, AChangingEdgeIgnoresTheDebounceAndPresenceOffSkipsTheSignalKick) {
  s->on_app_foreground(true);
  EXPECT_EQ((*resets)(), 1);
  s->on_app_foreground(false);
  // Going to the background leaves the pool alone; the total is still 1.
  EXPECT_EQ((*resets)(), 1);
  ASSERT_TRUE(s->settings().set_presence_online(false));
  s->on_app_foreground(true);
  // The clock never moved in this test, so only the change of state lets this edge through. The
  // pool is emptied a second time, while the kicks stay at 1 because presence is off.
  EXPECT_EQ((*resets)(), 2);
  EXPECT_EQ(kicks(), 1u);
}

TEST_F(ForegroundKick, BurstsEveryPairedBlePeerWithAnAddressBeforeTheDebounce) {
  SessionFixture g;
  auto t = g.open();
  auto radio = std::make_shared<test::RecordingBleRadio>();
  t->ble_control->set_radio(radio);
  ASSERT_TRUE(t->ble_control->start_plane("everyone"));
  const std::string paired(64, 'a'), later(64, 'b'), stranger(64, 'c');
  t->pairing->insert_record(paired, PairingRecord{});
  t->ble_control->remember_dial_address(paired, "AA");
  t->ble_control->remember_dial_address(later, "BB");
  t->ble_control->remember_dial_address(stranger, "CC");
  // A peer without a reconnect row counts as not bursting.
  auto bursting = [&](const std::string& id) {
    auto row = t->ble_control->reconnect_row(id);
    return row && row->burst_running;
  };
  // The row is shared with the fixture's own session, so this makes the next edge a change of
  // state.
  t->on_app_foreground(false);
  EXPECT_FALSE(bursting(paired));
  t->on_app_foreground(true);
  EXPECT_TRUE(bursting(paired));
  // A remembered address is not enough; without a pairing record the peer is not dialled.
  EXPECT_FALSE(bursting(later));
  // Paired since, and the edge again within the debounce: it is dialled too.
  t->pairing->insert_record(later, PairingRecord{});
  t->on_app_foreground(true);
  EXPECT_TRUE(bursting(later));
  EXPECT_FALSE(bursting(stranger));
  t->ble_control->async_stop();
}

// ---- retention ------------------------------------------------------------------------

TransferHistoryRecord record_ended(std::string id, std::int64_t ended_at) {
  TransferHistoryRecord r;
  r.id = std::move(id);
  r.peer_device_id = "peer";
  r.ended_at = ended_at;
  return r;
}

TEST(Retention, RemovesRecordsOlderThanTheWindowAndNotifies) {
  SessionFixture f;
  // The clock gives milliseconds, while ended_at is in seconds.
  const std::int64_t now = f.clock->unix_now_ms() / 1000;
  TransferHistoryDoc doc;
  // With a window of one day (86,400 s), the records 25 hours and two days old go; the one 23
  // hours old and the one dated ahead of the clock stay.
  doc.records = {record_ended("old", now - 25 * 3600), record_ended("new", now - 23 * 3600),
                 record_ended("edge", now - 2 * 86'400), record_ended("future", now + 1000)};
  f.write_file("transfer_history.json", record::write(doc));
  auto s = f.open();
  auto listener = std::make_shared<Listener>();
  s->set_offer_listener(listener);
  s->settings().sweep_history();  // no window: nothing goes
  EXPECT_EQ(s->transfer_history->records.lock()->size(), 4u);

  test::LogCapture logs;
  // Setting the window sweeps at once: nothing else runs before the records are read.
  ASSERT_TRUE(s->settings().set_auto_delete_days(1));
  auto kept = *s->transfer_history->records.lock();
  ASSERT_EQ(kept.size(), 2u);
  EXPECT_EQ(kept[0].id, "new");
  EXPECT_EQ(kept[1].id, "future");
  // One notification for the sweep, although it removed two records.
  EXPECT_EQ(listener->history, 1);
  auto lines = logs.with_message("retention sweep");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].field("pruned"), "2");
  EXPECT_EQ(lines[0].field("days"), "1");
  EXPECT_EQ(f.read_file("transfer_history.json"), transfer_history::write_json(kept));
  EXPECT_EQ(f.read_file("retention_prefs.json"), R"({"auto_delete_days":1})");

  // A second sweep removes nothing and writes nothing.
  s->settings().sweep_history();
  EXPECT_EQ(listener->history, 1);
}

TEST(Retention, ARecordEndingExactlyAtTheCutoffStaysAndAFailedWriteIsLogged) {
  SessionFixture f;
  const std::int64_t now = f.clock->unix_now_ms() / 1000;
  TransferHistoryDoc doc;
  // The cutoff is now minus 86,400 s, and only records strictly older go: 86,401 s is one second
  // too many. This relies on the clock standing still between here and the open.
  doc.records = {record_ended("cut", now - 86'400), record_ended("gone", now - 86'401)};
  f.write_file("transfer_history.json", record::write(doc));
  f.write_file("retention_prefs.json", R"({"auto_delete_days":1})");
  auto s = f.open();  // the open sweeps
  ASSERT_EQ(s->transfer_history->records.lock()->size(), 1u);
  EXPECT_EQ(s->transfer_history->records.lock()->front().id, "cut");

  s->transfer_history->records.lock()->push_back(record_ended("gone too", now - 90'000));
  std::filesystem::remove(f.data_dir() / "transfer_history.json");
  // A non-empty directory now sits where the file belongs, so the write cannot replace it and
  // fails.
  std::filesystem::create_directories(f.data_dir() / "transfer_history.json" / "x");
  auto listener = std::make_shared<Listener>();
  s->set_offer_listener(listener);
  test::LogCapture logs;
  s->settings().sweep_history();
  auto lines = logs.with_message("retention sweep persist failed");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].field("error")->starts_with("io error: write transfer history: ")) << *lines[0].field("error");
  EXPECT_EQ(listener->history, 0);
  // The overdue record is gone from memory although the save failed, so memory and disk differ and
  // the listener is not told.
  EXPECT_EQ(s->transfer_history->records.lock()->size(), 1u);
}

TEST(Retention, TheWindowIsBounded) {
  SessionFixture f;
  auto s = f.open();
  auto r = s->settings().set_auto_delete_days(3651);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "auto-delete window must be 1..=3650 days, got 3651");
  EXPECT_FALSE(s->settings().auto_delete_days());
}

// A listener may answer a notification by talking to the session again (the
// page re-registers, reads the settings): it is called with its slot's lock
// released. The notification runs on a thread of its own so a listener left
// waiting on that lock fails the test instead of hanging it.
TEST(AppSettings, AListenerMayReplaceItselfFromItsOwnNotification) {
  SessionFixture f;
  auto s = f.open();
  // Clearing the slot from inside the callback drops the session's hold on this very object, so
  // the notifying side needs a reference of its own for the listener to outlast the call.
  struct Replacing final : TransferOfferListener {
    explicit Replacing(CoreSession& s) : session(s) {}
    void on_transfer_history_changed() override { session.set_offer_listener(nullptr); }
    void on_settings_changed() override { session.set_offer_listener(nullptr); }
    CoreSession& session;
  };
  for (const bool settings : {true, false}) {
    // A new listener each round, since the previous one has removed itself.
    s->set_offer_listener(std::make_shared<Replacing>(*s));
    auto done = std::make_shared<std::promise<void>>();
    auto finished = done->get_future();
    // Detached because a join would hang along with a stuck listener. The thread may then outlive
    // the test body, so it holds the session and the promise by value.
    std::thread([s, done, settings] {
      if (settings) s->notify_settings_changed();
      else s->notify_offer_listener_history_changed();
      done->set_value();
    }).detach();
    ASSERT_EQ(finished.wait_for(std::chrono::seconds(10)), std::future_status::ready)
        << (settings ? "settings" : "history") << ": the listener waits on the lock it was called under";
  }
}

}  // namespace
}  // namespace pn
