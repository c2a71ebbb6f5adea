/*
 * Drives an open session into known states and reads them back through its two diagnostic outputs:
 * the JSON document of diagnostic_snapshot and the small state object that journal_state::provide
 * builds. The tests fill the session's own registries with fakes or with a live sealed pipe, then
 * compare whole rows, so a renamed, added or lost member fails. The rule that recurs is that a
 * reader must not wait for a busy owner: a held lock turns a row into "busy" in the snapshot, or
 * drops a key from the journal state. The last test covers how the session prunes finished
 * background tasks.
 */
#include <future>

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "wires/ble/service.hpp"
#include "control_seal/transport.hpp"
#include "domain/crypto/encoding.hpp"
#include "domain/sm/tables.hpp"
#include "domain/wire/key.hpp"
#include "obs/snapshot/snapshot.hpp"
#include "runtime/core_session/journal_state.hpp"
#include "session/nearby_send/nearby_send_service.hpp"
#include "session/pair_state/pair_state_service.hpp"
#include "support/control_pipe.hpp"
#include "support/session_fixture.hpp"

namespace pn {
namespace {

using nlohmann::json;
using test::SessionFixture;

// A send session whose own lock a transfer may hold.
struct FakeSend final : SendSession {
  std::optional<View> try_view() override {
    // Tries the lock and gives up at once; nullopt is how a session says it is busy, and the
    // readers turn that into a "busy" row.
    std::unique_lock l(mutex, std::try_to_lock);
    if (!l.owns_lock()) return std::nullopt;
    return View{state, "lan-direct"};
  }
  std::mutex mutex;
  SendSessionState state = SendSessionState::Active;
};

// A receiver with nothing behind it: only the counts a test sets are reported, and the remaining
// overrides do nothing or return an empty value.
struct FakeReceiver final : sessions::LiveReceiver {
  std::shared_ptr<ListenerHealth> control_health() override { return nullptr; }
  std::optional<PeerAddr> data_local_addr() override { return std::nullopt; }
  void request_data_rebind() override {}
  void stop_sessions_of(const std::vector<std::string>&) override {}
  std::vector<SessionCounts> session_counts() override { return counts; }
  void replace_rotation_notice(const ReceiverRotationNotice&) override {}
  std::vector<SessionCounts> counts;
};

// Adds no behaviour, because only its lifetime matters: the journal state counts the receive
// sessions that are still alive.
struct FakeRecvSession final : ReceiveSession {};

// Ids are cut at 16 bytes, but never inside a UTF-8 character. In split, 15 bytes of x put the
// two-byte é at offsets 15 and 16, so the cut would land in its middle and the whole 21-byte
// string comes back.
TEST(SnapshotPieces, ShortIdsFingerprintsAndSections) {
  using obs::snapshot::short_id;
  EXPECT_EQ(short_id(std::string(64, 'a')), std::string(16, 'a'));
  EXPECT_EQ(short_id("0123456789abcdef"), "0123456789abcdef");
  const std::string split = std::string(15, 'x') + "é" + "tail";  // byte 16 is inside "é"
  EXPECT_EQ(short_id(split), split);
  // Counts characters, not bytes: three é are six bytes of the ten given.
  EXPECT_EQ(obs::snapshot::first_chars("ééééé", 3), "ééé");
  EXPECT_EQ(obs::snapshot::fingerprint({}), "e3b0c442");  // SHA-256 of nothing
  // The section's own name replaces a "name" the body already had, and a body that is not an
  // object is wrapped under "value", so a section always reads as an object with a name.
  EXPECT_EQ(obs::snapshot::section("s", json{{"name", "old"}, {"a", 1}}), (json{{"a", 1}, {"name", "s"}}));
  EXPECT_EQ(obs::snapshot::section("s", 5), (json{{"name", "s"}, {"value", 5}}));
}

// Pins the shape of the document when no peer, transfer or radio has been seen. The fixture makes
// no account here, which is why device_id is null and not a string.
TEST(DiagnosticSnapshot, AnEmptyCoreHasEveryMemberWithEmptyRows) {
  SessionFixture f;
  auto s = f.open();
  const json doc = s->diagnostic_snapshot();
  std::vector<std::string> keys;
  for (const auto& [k, v] : doc.items()) keys.push_back(k);
  // A json object iterates in key order, so this compares the exact set of members in sorted
  // order; a new member has to be added here at its sorted place.
  EXPECT_EQ(keys, (std::vector<std::string>{"capabilities", "device_id", "metrics", "name", "services", "version"}));
  EXPECT_EQ(doc["name"], "core_session");
  EXPECT_EQ(doc["version"], "0.6.1");
  EXPECT_TRUE(doc["device_id"].is_null());
  std::vector<std::string> sections;
  for (const auto& [k, v] : doc["services"].items()) {
    sections.push_back(k);
    EXPECT_EQ(v["name"], k);
  }
  EXPECT_EQ(sections, (std::vector<std::string>{"ble_wire", "clipboard", "control_ladder", "control_seal",
                                                "nearby_pairing", "nearby_session", "pair_state"}));
  EXPECT_EQ(doc["services"]["control_seal"]["boot_seal_salt_len"], 16);
  // The salt itself stays out of the document; its length and a short hash prefix are enough to
  // tell two salts apart.
  EXPECT_EQ(doc["services"]["control_seal"]["boot_seal_salt_fingerprint"],
            obs::snapshot::fingerprint(s->boot_seal_salt()));
  EXPECT_EQ(doc["metrics"]["histograms"], json::object());
  for (const char* lane : {"awdl", "ble", "wifi-ap", "wifi-sta"}) EXPECT_TRUE(doc["capabilities"]["radios"].contains(lane));
  EXPECT_EQ(doc["capabilities"]["ble_peripheral"], false);
}

// Three sessions cover the three kinds of row: one whose lock is held, one paused and one that
// failed its PIN. The snapshot folds Paused into "transferring", while the journal state keeps the
// exact state.
TEST(DiagnosticSnapshot, ABusySendSessionIsReportedWithoutWaiting) {
  SessionFixture f;
  auto s = f.open();
  auto busy = std::make_shared<FakeSend>();
  auto idle = std::make_shared<FakeSend>();
  idle->state = SendSessionState::Paused;
  auto ended = std::make_shared<FakeSend>();
  ended->state = SendSessionState::PinFailed;
  {
    // The scope releases the registry before the snapshot reads it; only the one session's own
    // lock stays held.
    auto reg = s->nearby_send().parts().send_views->lock();
    reg->emplace(std::string(32, 'a'), busy);
    reg->emplace(std::string(32, 'b'), idle);
    reg->emplace(std::string(32, 'c'), ended);
  }
  // Held to the end of the test, so a reader that waited for this lock would never return.
  std::unique_lock transfer(busy->mutex);  // a transfer holds the session
  const json rows = s->diagnostic_snapshot()["services"]["nearby_session"]["send_sessions"];
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0], (json{{"session_id", std::string(16, 'a')}, {"state", "busy"}}));
  EXPECT_EQ(rows[1], (json{{"rung", "lan-direct"}, {"session_id", std::string(16, 'b')}, {"state", "transferring"}}));
  EXPECT_EQ(rows[2]["state"], "ended");

  // The journal state sees the same session as busy.
  const json state = journal_state::provide(journal_state::provider_for(*s));
  // Journal ids are cut to 8 characters, against 16 in the snapshot rows.
  EXPECT_EQ(state["send"][0], "aaaaaaaa:busy");
  EXPECT_EQ(state["send"][1], "bbbbbbbb:Paused { by: LocalUser }:lan-direct");
}

// Gives each registry one or two entries and checks the row it becomes. The ids use a different
// character per entry, so a row built from the wrong registry shows at once.
TEST(DiagnosticSnapshot, RowsOfTheRegistries) {
  SessionFixture f;
  auto s = f.open();
  const std::string peer(64, '1');
  // The unpair and the other peer's ack expire; the pair-check is a second old.
  s->pair_state_service().enqueue(peer, {pair_state::Kind::Unpair, {}, {}});
  s->pair_state_service().enqueue("expired-peer", {pair_state::Kind::PairAck, {}, {}});
  // The first two signals are 30 hours old at the snapshot and count as expired, while the
  // pair-check queued after this step is one second old. Only it is left, hence one pending peer
  // and one pending signal.
  f.advance(std::chrono::hours(30) - std::chrono::seconds(1));
  s->pair_state_service().enqueue(peer, {pair_state::Kind::PairCheck, {}, {}});
  f.advance(std::chrono::seconds(1));
  (void)s->pair_state_service().strike(peer, "c1");
  (void)s->pair_state_service().strike(peer, "c2");
  s->pairing->insert_record(peer, PairingRecord{});
  s->pairing->insert_record(std::string(64, '2'), PairingRecord{});
  s->pairing->record_epochs.lock()->emplace(peer, 7);
  // The second record is guarded but not removed: it still counts among completed_records, with
  // tombstoned true. It has no epoch entry, so its epoch is null and not 0.
  s->pairing->unpaired_guard.lock()->insert(std::string(64, '2'));
  s->pairing->ble_conn_peers.lock()->emplace("conn-1", peer);
  s->ble_control->mark_authenticated("conn-1", "friend", false);
  // conn-2 has no entry in ble_conn_peers, so its row has a null peer although its pairing is
  // proven.
  s->ble_control->mark_authenticated("conn-2", std::nullopt, true);
  s->ble_control->remember_dial_address(peer, "PP");
  auto receiver = std::make_shared<FakeReceiver>();
  receiver->counts = {{std::string(32, 'r'), 2, 1}};
  s->nearby.receivers.register_receiver(receiver);
  s->nearby_send().active_send_ids().set()->lock()->insert(std::string(32, 'o'));
  auto row = sm::arm(s->peer_transfers, peer, sm::TransferRole::Sender, std::string(32, 's'));
  s->ble_control->on_radio_caps({1, 1, 1, 0});

  const json doc = s->diagnostic_snapshot();
  const auto& svc = doc["services"];
  EXPECT_EQ(svc["pair_state"]["outbox_peers"],
            (json::array({json{{"peer", std::string(16, '1')}, {"pending_kinds", {"pair-check"}}}})));
  EXPECT_EQ(svc["pair_state"]["outbox_pending_peers"], 1);
  EXPECT_EQ(svc["pair_state"]["outbox_pending_signals"], 1);
  EXPECT_EQ(svc["pair_state"]["strike_peers"], (json::array({json{{"peer", std::string(16, '1')}, {"strikes", 2}}})));

  EXPECT_EQ(svc["nearby_pairing"]["completed_records"], 2);
  // Rows are told apart by peer, so the test does not depend on their order.
  for (const auto& r : svc["nearby_pairing"]["records"]) {
    if (r["peer"] == std::string(16, '1')) {
      EXPECT_EQ(r, (json{{"pairing_epoch", 7}, {"peer", std::string(16, '1')}, {"tombstoned", false}}));
    } else {
      EXPECT_EQ(r, (json{{"pairing_epoch", nullptr}, {"peer", std::string(16, '2')}, {"tombstoned", true}}));
    }
  }
  const auto& ladder = svc["control_ladder"];
  EXPECT_EQ(ladder["ble_authenticated_conns"], 2);
  EXPECT_EQ(ladder["authenticated_conn_details"][0],
            (json{{"conn_id", "conn-1"},
                  {"friend_authenticated", true},
                  {"pairing_proven", false},
                  {"peer", std::string(16, '1')},
                  {"post_pairing_listener_armed", false}}));
  EXPECT_EQ(ladder["authenticated_conn_details"][1]["peer"], nullptr);
  // No link carries conn-2, so no listener reads it.
  EXPECT_EQ(ladder["authenticated_conn_details"][1]["post_pairing_listener_armed"], false);
  EXPECT_EQ(ladder["authenticated_conn_details"][1]["pairing_proven"], true);
  EXPECT_EQ(svc["ble_wire"]["reconnect_peers"][0],
            (json{{"attempts", 0}, {"connected", false}, {"dialing", false}, {"peer", std::string(16, '1')}}));
  EXPECT_EQ(svc["ble_wire"]["live_conns"], json::array());

  const auto& nearby = svc["nearby_session"];
  EXPECT_EQ(nearby["receive_sessions"],
            (json::array({json{{"completed_files", 2}, {"failed_files", 1}, {"session_id", std::string(16, 'r')}}})));
  EXPECT_EQ(nearby["outbound_negotiating"], (json::array({std::string(16, 'o')})));
  ASSERT_EQ(nearby["peer_transfers"].size(), 1u);
  EXPECT_EQ(nearby["peer_transfers"][0]["phase"], "Negotiating");
  EXPECT_EQ(nearby["peer_transfers"][0]["role"], "Sender");
  // This id is cut to 12 characters, unlike the 16 used in the other rows.
  EXPECT_EQ(nearby["peer_transfers"][0]["session_id"], std::string(12, 's'));
  EXPECT_EQ(doc["capabilities"]["ble_peripheral"], true);
}

// A peer speaks to the session's own control seal service over a mirror
// engine the session's registry knows: the snapshot shows the live rows.
TEST(DiagnosticSnapshot, ControlSealAndMirrorRowsOfALivePeer) {
  SessionFixture f;
  auto s = f.open();
  const std::string peer(64, 'p');
  crypto::SecretKey32 link_key;
  link_key.span()[0] = 0x42;
  crypto::PublicKey32 peer_pub{};
  peer_pub.fill(0xFF);  // above ours: the session writes direction 0
  const auto own = s->seal_lanes->own_ordering_value();
  ASSERT_TRUE(own);
  s->control->cert_link_keys_for(peer, {{"t", "", ""}, link_key, peer_pub});

  auto [near, far] = test::make_control_pipe(s->runtime().executor(), {.lan = true}, {});
  auto engine = MirrorEngine::create(s->clock_handle(), ControlWireKind::Lan, near);
  s->peer_mirrors->register_engine(peer, engine);
  auto transport = s->control->sealed_transport_for_peer(peer, engine, link_key, peer_pub, *own);
  // The far end must mirror the session's sealing: the same link key, the same empty salt and the
  // opposite direction, 1 against the session's 0. With any of these different the session could
  // not open its frames.
  auto peer_side = std::make_shared<control_seal::SealedControlTransport>(
      "peer", far, std::make_shared<control_seal::SealState>(control_seal::derive_key(link_key, {}), 1,
                                                             control_seal::new_send_counter()));
  const ControlMessage pause(control::Pause{std::string(32, 'a')});
  ASSERT_TRUE(s->runtime().block_on(peer_side->send(pause)));
  ASSERT_TRUE(s->runtime().block_on(peer_side->send(pause)));
  ASSERT_TRUE(s->runtime().block_on(transport->recv()));
  ASSERT_TRUE(s->runtime().block_on(transport->recv()));
  ASSERT_TRUE(s->runtime().block_on(transport->send(pause)));
  // A salt stored for a peer with no sealed session: q appears in seal_salts but not in
  // peer_sessions, and p, which has no salt, the other way round.
  s->control->salt_for_peer(std::string(64, 'q'), crypto::Bytes(32, 7));

  auto state = s->control->sessions_snapshot().at(0).second;
  const std::uint64_t next = state->send_counter()->load();
  json doc = s->diagnostic_snapshot();
  const auto& seal = doc["services"]["control_seal"];
  EXPECT_EQ(seal["peer_sessions"], (json::array({json{{"peer", std::string(16, 'p')},
                                                       {"recv_high_water", 1},
                                                       {"salt_fingerprint", "e3b0c442"},
                                                       {"salt_len", 0},
                                                       {"send_counter", next}}})));
  EXPECT_EQ(seal["seal_salts"], (json::array({json{{"peer", std::string(16, 'q')},
                                                    {"salt_fingerprint", obs::snapshot::fingerprint(crypto::Bytes(32, 7))},
                                                    {"salt_len", 32}}})));
  EXPECT_EQ(doc["services"]["control_ladder"]["peer_mirrors"],
            (json::array({json{{"live_wire_classes", {"Lan"}}, {"peer", std::string(16, 'p')}}})));

  // A session that another task is using is reported busy, its salt still shown.
  {
    // locked makes sure the other thread owns the window before the snapshot is taken, and done
    // keeps it there until the snapshot is finished. done must be set before the join, or the join
    // would never return.
    std::promise<void> locked, done;
    std::thread user([&] {
      auto held = state->window().lock();
      locked.set_value();
      done.get_future().wait();
    });
    locked.get_future().wait();
    doc = s->diagnostic_snapshot();
    done.set_value();
    user.join();
  }
  // Indexed from doc again, because the assignment replaced the document that seal referred into.
  EXPECT_EQ(doc["services"]["control_seal"]["peer_sessions"][0],
            (json{{"peer", std::string(16, 'p')}, {"salt_fingerprint", "e3b0c442"}, {"salt_len", 0}, {"state", "busy"}}));

  // The engine gone, the peer leaves the mirror rows.
  transport.reset();
  // Both handles must go, since the transport was built over the engine. The registry does not
  // keep an engine alive, so the peer's row disappears with the last owner.
  engine.reset();
  EXPECT_EQ(s->diagnostic_snapshot()["services"]["control_ladder"]["peer_mirrors"], json::array());
}

TEST(JournalState, KeysOfALiveSessionAndOfOneThatIsGone) {
  SessionFixture f;
  auto s = f.open();
  // Kept in a local for the whole test, so it is the one session that recv counts.
  auto recv = std::make_shared<FakeRecvSession>();
  s->nearby.recv_sessions->lock()->push_back(recv);
  s->nearby.recv_sessions->lock()->push_back(std::make_shared<FakeRecvSession>());  // already gone
  s->ble_control->report_advertising_outcome(true);
  *s->pairing->live_quick_share.lock() = "peer";
  const auto provider = journal_state::provider_for(*s);
  json state = journal_state::provide(provider);
  EXPECT_EQ(state["os"], "linux");
  EXPECT_EQ(state["ver"], "0.6.1");
  EXPECT_EQ(state["ble_adv"], true);
  // No scan outcome was reported, so the key is present but null; a missing key means that the
  // value could not be read.
  EXPECT_TRUE(state["ble_scan"].is_null());
  EXPECT_EQ(state["recv"], 1);
  EXPECT_EQ(state["neg"], 0);
  EXPECT_EQ(state["quic"], true);
  EXPECT_EQ(state["pw_link"], "-");
  EXPECT_FALSE(state.contains("pw_lanes"));
  EXPECT_TRUE(state.contains("lan"));
  EXPECT_TRUE(state.contains("ring"));

  // A lock held elsewhere leaves its key out.
  {
    // Taken on the thread that calls the provider, so waiting for it here would hang; the key is
    // left out instead.
    auto held = s->nearby_send().active_send_ids().set()->lock();
    EXPECT_FALSE(journal_state::provide(provider).contains("neg"));
  }
  // The lifecycle table's lock too: the provider never waits for it.
  s->on_app_foreground(true);
  EXPECT_EQ(journal_state::provide(provider)["fg"], true);
  {
    // An optional, so that the lock can be released before the end of the scope.
    std::optional<sm::AppLifecycleTable::Locked> held;
    held.emplace(sm::app_lifecycle_table().lock());
    // Runs on another thread so that a provider that blocks shows up as a timeout and not as a
    // hung test.
    auto busy = std::async(std::launch::async, [&] { return journal_state::provide(provider); });
    const bool answered = busy.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    // Released before the assertion: on failure ASSERT_TRUE returns, and the future's destructor
    // waits for its task, which could not finish while this lock was still held.
    held.reset();
    ASSERT_TRUE(answered);
    EXPECT_FALSE(busy.get().contains("fg"));
  }

  // Both owners are dropped while the provider lives on. It must not keep the session alive: the
  // keys read from the session vanish, and those that do not need it stay.
  f.session.reset();
  s.reset();
  state = journal_state::provide(provider);
  for (const char* gone : {"ble_adv", "ble_scan", "send", "recv", "neg", "quic"}) EXPECT_FALSE(state.contains(gone));
  for (const char* kept : {"os", "ver", "lan", "pw_link", "ring"}) EXPECT_TRUE(state.contains(kept));
}

TEST(JournalState, EveryErrorEntryCarriesIt) {
  SessionFixture f;
  auto s = f.open();
  // The call passes no state; the entry gets it from the journal. The entry is read with back()
  // because earlier ones may exist.
  f.journals.append_error_entry("test", "reason", "warn", 0, 1);
  auto entries = f.error_entries();
  ASSERT_FALSE(entries.empty());
  EXPECT_EQ(entries.back()["state"]["os"], "linux");
}

TEST(TrackedTasks, FinishedHandlesArePrunedOnTheNextSpawn) {
  SessionFixture f;
  auto s = f.open();
  const std::size_t base = s->tracked_task_count();  // the quick-share sweep
  auto clock = f.clock;
  auto done = std::make_shared<std::atomic<int>>(0);
  // The pointer is a parameter, not a capture: parameters are copied into the coroutine's frame,
  // while captures would die with the lambda object.
  auto quick = [](std::shared_ptr<std::atomic<int>> d) -> boost::asio::awaitable<void> {
    ++*d;
    co_return;
  };
  s->spawn_tracked(quick(done));
  s->spawn_tracked([](std::shared_ptr<ManualClock> c) -> boost::asio::awaitable<void> {
    // The manual clock is not advanced in this test, so this task never finishes and its handle
    // must survive the pruning.
    co_await c->sleep_for(std::chrono::hours(1));
  }(clock));
  s->spawn_tracked(quick(done));
  for (int i = 0; i < 2000 && *done < 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // The counter rises inside the coroutine, slightly before its handle counts as finished; the
  // pause covers that gap.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  s->spawn_tracked(quick(done));
  // Four tasks were spawned. The last spawn drops the two finished handles, leaving the sleeper
  // and the new task: base + 2, where no pruning would give base + 4.
  EXPECT_EQ(s->tracked_task_count(), base + 2);
}

}  // namespace
}  // namespace pn
