// Profile gossip: the greeting of a sibling met once, the initiator against
// a scripted sibling that answers the key exchange and then the sealed
// profile-sync, and the responder's merge and answer.
#include "services/profile_gossip/gossip.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "core/services/sessions/outbound/kex_peer.hpp"
#include "domain/crypto/encoding.hpp"
#include "platform/async_runtime/safe_runtime.hpp"
#include "platform/thread/os_thread.hpp"
#include "services/nearby/same_account/kex_responder.hpp"
#include "support/eventually.hpp"
#include "support/fake_wire.hpp"
#include "support/log_capture.hpp"

namespace pn::profile_gossip {
namespace {

using namespace std::chrono_literals;
using outbound::test::KexDevice;
using test::FakeWire;

// The first number selects the account and the second the device: sibling() shares 0x11, while the
// stranger further down has 0x12 and fails the account key check. Being static, the device
// outlives any coroutine that holds a pointer to it.
const KexDevice& me() {
  static const KexDevice d(0x11, 0x21, "me");
  return d;
}
const KexDevice& sibling() {
  static const KexDevice d(0x11, 0x31, "sibling");
  return d;
}
// The device id is the SHA-256 of its public key in hex, 64 characters, so the made-up ids of 64
// times 'c' have the same length.
std::string id_of(const KexDevice& d) { return encoding::to_hex(crypto::sha256(d.device_pub)); }

// Keeps in memory what the service asks of its host and records the calls. The service calls in
// from its own threads while the test looks on, hence the mutex and the locked snapshots
// calls_now() and walked_now().
class FakeHost final : public GossipHost {
 public:
  std::mutex mutex;
  std::set<std::string> siblings;
  LinkState link;
  std::vector<std::string> calls;  // "seed <id>", "dial <id>"
  std::function<Result<ControlTransportHandle>(const std::string&)> dialer;
  int saves = 0;
  int changes_told = 0;

  Status check_sibling(const std::string& id) override {
    std::lock_guard l(mutex);
    if (siblings.contains(id)) return {};
    return fail(PnError::unknown_device(id));
  }
  Result<ControlTransportHandle> dial(const std::string& id) override {
    // The dialer is copied under the lock and called outside it. std::mutex is not recursive, so a
    // dialer that touched the host through a locking method would otherwise lock it twice.
    std::function<Result<ControlTransportHandle>(const std::string&)> d;
    {
      std::lock_guard l(mutex);
      calls.push_back("dial " + id);
      d = dialer;
    }
    if (!d) return fail(ErrorKind::Transport, "no route to {}", id);
    return d(id);
  }
  Result<outbound::KexIdentity> identity() override { return me().identity(); }
  ProfileFields profile() override {
    std::lock_guard l(mutex);
    return link.profile;
  }
  // The change works on a copy, which replaces the link only if it returns true. A refused change
  // therefore leaves no trace, and `saves` counts real changes. It runs under the mutex, so it
  // must not call the host's locking methods.
  Result<bool> change_link(const std::function<bool(LinkState&)>& change) override {
    std::lock_guard l(mutex);
    LinkState copy = link;
    if (!change(copy)) return false;
    link = std::move(copy);
    ++saves;
    return true;
  }
  void profile_changed() override {
    std::lock_guard l(mutex);
    ++changes_told;
  }
  Status seed_epoch_exchange(const std::string& id) override {
    std::lock_guard l(mutex);
    calls.push_back("seed " + id);
    // Always fails, which lets the greeting test show that the dial still follows.
    return fail(ErrorKind::Transport, "unreachable");
  }
  std::optional<ChangeWalk> change_walk() override {
    std::lock_guard l(mutex);
    // The inner lock is taken when the walk visits a peer, after change_walk() has returned and
    // released the outer one. Calling this lambda from within change_walk() would lock the mutex
    // twice. It captures the raw host pointer, so the host must outlive the walk.
    return ChangeWalk{walk_peers, [this](const std::string& id) -> Status {
                        std::lock_guard l(mutex);
                        walked.push_back(id);
                        // Each visit fails, so reaching the second sibling proves that one failure
                        // does not end the walk.
                        return fail(ErrorKind::Transport, "unreachable");
                      }};
  }
  std::vector<std::string> calls_now() {
    std::lock_guard l(mutex);
    return calls;
  }
  std::vector<std::string> walked_now() {
    std::lock_guard l(mutex);
    return walked;
  }
  std::vector<std::string> walk_peers;
  std::vector<std::string> walked;
};

constexpr std::int64_t kNowS = 1'750'000'000;
// A revision past the 48 h horizon even after `drive` has moved the clock
// its full 50 s: one second past it was not, on a loaded machine.
constexpr std::int64_t kPastHorizonS = 172'800 + 600;

// One manual clock is shared by the runtime, the service and the fake links, so time limits pass
// only when a test advances it.
struct GossipRig {
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  std::shared_ptr<SafeRuntime> runtime;
  std::shared_ptr<FakeHost> host = std::make_shared<FakeHost>();
  std::shared_ptr<ProfileGossip> gossip;

  GossipRig() {
    // Set before the service is built, since the 48 h limit on incoming revisions is measured
    // against this wall clock.
    clock->set_unix_ms(kNowS * 1000);
    RuntimeOptions o;
    o.clock = clock;
    o.worker_threads = 1;  // the fake wires are not shared across threads
    runtime = *SafeRuntime::build(o);
    gossip = std::make_shared<ProfileGossip>(host, runtime, clock);
    gossip->start();
  }

  // Runs `call` on a thread of its own, moving the clock in steps until it ends.
  template <class F>
  auto drive(F call, std::chrono::milliseconds step = 50ms, int steps = 1000) {
    // The call blocks, so it gets its own thread while this one moves the clock 50 ms for every 2
    // ms of real waiting. The default 1,000 steps cover 50 s; after them get() waits with the
    // clock standing still, so a longer call needs more steps. get() also rethrows what the call
    // threw.
    auto done = std::async(std::launch::async, std::move(call));
    for (int i = 0; i < steps && done.wait_for(2ms) != std::future_status::ready; ++i) clock->advance(step);
    return done.get();
  }
};

ProfileFields::Entry field(std::string name, std::string value, std::uint64_t rev) {
  return {std::move(name), std::move(value), rev};
}

// Writes straight into the link, so the starting state does not count as a save.
void hold(LinkState& link, const std::vector<ProfileFields::Entry>& entries) {
  for (const auto& e : entries) link.profile.fields[e.name] = {e.value, e.rev};
}

// After the key exchange the sibling reads our profile-sync and answers `lines`.
boost::asio::awaitable<void> run_sibling(std::shared_ptr<FakeWire> wire, const KexDevice* who,
                                         std::vector<ControlMessage> lines,
                                         std::shared_ptr<std::vector<ControlMessage>> seen) {
  // Not a coroutine itself: it hands back the helper's awaitable, with our public key as the one
  // the sibling is to expect.
  return outbound::test::run_sealed_sibling(std::move(wire), who, me().device_pub, std::move(lines), std::move(seen));
}

TEST(ProfileGossipGreeting, OnlySiblingsAndEachOnceUntilForgotten) {
  GossipRig rig;
  const std::string sib = id_of(sibling());
  rig.host->siblings = {sib};
  // Another account's device, this device, an empty id and a revoked sibling
  // all fail the roster check.
  for (const std::string& other : {std::string(64, 'c'), id_of(me()), std::string()}) {
    rig.gossip->gossip_once_with_peer(other);
    // A refused peer must not be marked, or it could not be greeted once it does join the roster.
    EXPECT_FALSE(rig.gossip->gossiped(other));
  }
  rig.gossip->gossip_once_with_peer(sib);
  rig.gossip->gossip_once_with_peer(sib);
  // The mark stands for the greeting, not for its success: no dialer is set, so this dial fails.
  EXPECT_TRUE(rig.gossip->gossiped(sib));
  // The exchange runs in the background, so this polls for up to 2,000 pauses of 1 ms. A second
  // greeting of the same peer would show up as extra calls in the comparison below.
  for (int i = 0; i < 2000 && rig.host->calls_now().size() < 2; ++i) std::this_thread::sleep_for(1ms);
  // The seed-epoch exchange comes first; its failure does not stop the gossip.
  EXPECT_EQ(rig.host->calls_now(), (std::vector<std::string>{"seed " + sib, "dial " + sib}));
  rig.gossip->forget_gossiped_peer(sib);
  EXPECT_FALSE(rig.gossip->gossiped(sib));
  rig.gossip->gossip_once_with_peer(sib);
  for (int i = 0; i < 2000 && rig.host->calls_now().size() < 4; ++i) std::this_thread::sleep_for(1ms);
  // Two calls from the first greeting and two from the one after forgetting.
  EXPECT_EQ(rig.host->calls_now().size(), 4u);
  // A stopped service greets nobody.
  rig.gossip->forget_gossiped_peer(sib);
  // The peer is still a sibling and has just been forgotten, so only the stop can keep it from
  // being greeted.
  rig.gossip->stop();
  rig.gossip->gossip_once_with_peer(sib);
  EXPECT_FALSE(rig.gossip->gossiped(sib));
}

// Local changes: a burst is one walk over the siblings, a later change another.
TEST(ProfileGossipChanges, ABurstOfChangesIsOneWalkOverTheSiblings) {
  GossipRig rig;
  rig.host->walk_peers = {"sib-a", "sib-b"};
  test::LogCapture logs;
  // Waits for n visits in total, counted from the start of the test and not per walk.
  const auto walk_until = [&](std::size_t n) {
    // The change thread may not be asleep in its window yet when time moves.
    for (int i = 0; i < 400 && rig.host->walked_now().size() < n; ++i) {
      // Small steps, so that the window still runs out if the thread falls asleep only after some
      // of them.
      rig.clock->advance(250ms);
      std::this_thread::sleep_for(5ms);
    }
    // A visit is recorded before its failure is logged, so the log is awaited as well before the
    // counts are checked.
    for (int i = 0; i < 2000 && logs.with_message("profile gossip failed: unreachable").size() < n; ++i)
      std::this_thread::sleep_for(1ms);
  };
  rig.gossip->queue_change("profile.username");
  rig.gossip->queue_change("profile.avatar");
  rig.gossip->queue_change("profile.username");
  // The clock has not moved since the changes were queued, so their window is still open.
  EXPECT_TRUE(rig.host->walked_now().empty());
  walk_until(2);
  EXPECT_EQ(rig.host->walked_now(), (std::vector<std::string>{"sib-a", "sib-b"}));
  rig.gossip->queue_change("profile.avatar");
  walk_until(4);
  EXPECT_EQ(rig.host->walked_now(), (std::vector<std::string>{"sib-a", "sib-b", "sib-a", "sib-b"}));
  auto bursts = logs.with_message("profile gossip: coalesced change burst, walking the roster once");
  ASSERT_EQ(bursts.size(), 2u);
  // Three changes were queued, but the username twice: the burst counts distinct fields.
  EXPECT_EQ(bursts[0].field("fields"), "2");
  EXPECT_EQ(bursts[1].field("fields"), "1");
  const auto failed = logs.with_message("profile gossip failed: unreachable");
  // Two walks over two siblings; index 1 is the second visit of the first walk.
  ASSERT_EQ(failed.size(), 4u);
  EXPECT_EQ(failed[1].field("peer"), "sib-b");
}

// The session's close: the change thread ends with the queue it waits on,
// rather than outliving the session waiting for changes that no longer come.
TEST(ProfileGossipChanges, AStopEndsTheChangeThreadAndQueuesNoOther) {
  GossipRig rig;
  rig.host->walk_peers = {"sib-a"};
  rig.gossip->queue_change("profile.username");
  for (int i = 0; i < 400 && rig.host->walked_now().empty(); ++i) {
    rig.clock->advance(250ms);
    std::this_thread::sleep_for(5ms);
  }
  // One finished visit proves that the change thread exists before it is counted.
  ASSERT_EQ(rig.host->walked_now().size(), 1u);
  // Counts by name in a process-wide list of detached threads, without waiting for any to end.
  // Other tests' threads can be in it, so the check below is for a drop and not for zero.
  const auto change_threads = [] {
    const auto left = wait_detached_threads(std::chrono::milliseconds(0));
    return std::count(left.begin(), left.end(), "pn-gossip-queue");
  };
  // Each started service has its change thread (other tests' may still be ending).
  const auto running = change_threads();
  ASSERT_GE(running, 1);
  rig.gossip->stop();
  // A change queued after the stop must not start a new thread, which would keep the count from
  // dropping.
  rig.gossip->queue_change("profile.avatar");
  EXPECT_TRUE(test::eventually([&] { return change_threads() < running; }));
}

struct Exchanged {
  Status result;
  std::vector<ControlMessage> seen;  // what the sibling received
  // Measured on the manual clock, not in real time.
  std::int64_t elapsed_ms = 0;
};

// Runs one whole exchange with `who` answering, while `dialled` is the id we believe we are
// calling; the two differ in the identity mismatch case. Each dial makes a fresh link and starts
// the sibling on its far end, on the same single worker thread as our side.
Exchanged exchange_with(GossipRig& rig, const KexDevice& who, std::vector<ControlMessage> lines, std::string dialled) {
  auto seen = std::make_shared<std::vector<ControlMessage>>();
  // The dialer stays installed in the host after this returns. It refers to `rig` and `who`, so
  // both must live as long as it can be called; `lines` and `seen` are held by copy.
  rig.host->dialer = [&rig, &who, lines, seen](const std::string&) -> Result<ControlTransportHandle> {
    auto [near, far] = test::make_fake_link(rig.clock, rig.runtime->executor(), {.lan = true}, {.lan = true});
    boost::asio::co_spawn(rig.runtime->executor(), run_sibling(far, &who, lines, seen), boost::asio::detached);
    return ControlTransportHandle(near);
  };
  const auto start = rig.clock->monotonic_ms();
  Exchanged out;
  out.result = rig.drive([&] { return rig.gossip->gossip_with_peer(dialled); });
  out.elapsed_ms = rig.clock->monotonic_ms() - start;
  out.seen = *seen;
  return out;
}

TEST(ProfileGossipExchange, TheSiblingsFieldsMergeAndOursWentOut) {
  GossipRig rig;
  const std::string sib = id_of(sibling());
  rig.host->siblings = {sib};
  hold(rig.host->link, {field("profile.username", "a", 5), field("profile.avatar", "preset:x", 3)});
  // Five fields, two of which may win: the username ties at revision 5 and "b" is greater than
  // "a", and the display name is new to us. The avatar arrives at 2 against our 3, and the others
  // fail on their name or their future revision.
  control::ProfileSync reply{{{"profile.username", "b", 5}, {"device." + sib + ".display_name", "desk", 7},
                              {"profile.avatar", "preset:old", 2}, {"colour", "red", 9},
                              {"profile.emails", "[]", kNowS + kPastHorizonS}}};
  auto run = exchange_with(rig, sibling(), {ControlMessage(reply)}, sib);
  ASSERT_TRUE(run.result) << run.result.error().message();
  ASSERT_EQ(run.seen.size(), 1u);
  const auto* sent = run.seen[0].get_if<control::ProfileSync>();
  ASSERT_NE(sent, nullptr);
  // What went out is our state from before the merge, ordered by name: the username is still "a".
  EXPECT_EQ(sent->fields, (Fields{{"profile.avatar", "preset:x", 3}, {"profile.username", "a", 5}}));
  // The greater value wins an equal rev; an older rev, an unknown name and a
  // rev more than 48 h ahead of our clock are skipped.
  const auto& f = rig.host->link.profile.fields;
  EXPECT_EQ(f.at("profile.username"), (ProfileFieldEntry{"b", 5}));
  EXPECT_EQ(f.at("profile.avatar"), (ProfileFieldEntry{"preset:x", 3}));
  EXPECT_EQ(f.at("device." + sib + ".display_name"), (ProfileFieldEntry{"desk", 7}));
  EXPECT_FALSE(f.contains("colour"));
  EXPECT_FALSE(f.contains("profile.emails"));
  // The link's own username follows the merged profile field.
  EXPECT_EQ(rig.host->link.username, "b");
  // Two fields were merged, but in one change: one save and one notice.
  EXPECT_EQ(rig.host->saves, 1);
  EXPECT_EQ(rig.host->changes_told, 1);
}

TEST(ProfileGossipExchange, FailuresMergeNothing) {
  // Static, since the spawned sibling coroutine holds a pointer to it.
  static const KexDevice stranger(0x12, 0x41, "stranger");
  const std::string sib = id_of(sibling());
  // Our profile starts empty, so this would be taken over if a failing exchange merged anything.
  control::ProfileSync newer{{{"profile.username", "zed", 99}}};
  struct Case {
    const char* name;
    const KexDevice* who;
    std::vector<ControlMessage> lines;
    std::string dialled;
    std::string error;  // a prefix
  };
  const std::vector<Case> cases = {
      {"a reply of another kind", &sibling(), {ControlMessage(control::RosterSync{})}, sib,
       "gossip: expected profile-sync reply, got roster-sync"},
      {"another device proven", &sibling(), {ControlMessage(newer)}, std::string(64, 'c'),
       "gossip: peer identity mismatch"},
      // The key exchange trusts only the current account key.
      {"a certificate under another account key", &stranger, {ControlMessage(newer)}, id_of(stranger),
       "cert aid does not match expected account pubkey"},
      {"silence", &sibling(), {}, sib,
       "profile gossip: peer " + sib + " did not reach + complete the exchange in 10s"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    GossipRig rig;
    // All three ids are on the roster, so none of the cases can fail at that check instead of the
    // one it is meant for.
    rig.host->siblings = {sib, std::string(64, 'c'), id_of(stranger)};
    auto run = exchange_with(rig, *c.who, c.lines, c.dialled);
    ASSERT_FALSE(run.result);
    // rfind with position 0 matches only at the start, so this is a prefix test.
    EXPECT_EQ(run.result.error().message().rfind(c.error, 0), 0u) << run.result.error().message();
    EXPECT_EQ(rig.host->saves, 0);
    EXPECT_TRUE(rig.host->link.profile.fields.empty());
    if (c.error.find("did not reach") != std::string::npos) {
      EXPECT_GE(run.elapsed_ms, 10'000);
      // The clock keeps moving in 50 ms steps while the other thread wakes and returns, so the
      // limit leaves 2 s, or 40 steps, above the 10 s time-out.
      EXPECT_LE(run.elapsed_ms, 12'000);
    }
  }
}

TEST(ProfileGossipExchange, ADialErrorComesBackAsItIs) {
  GossipRig rig;
  rig.host->siblings = {id_of(sibling())};
  // Called without drive(): with no dialer set the dial fails at once, so no time has to pass.
  auto r = rig.gossip->gossip_with_peer(id_of(sibling()));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "no route to " + id_of(sibling()));
}

// Both sides hold the username at revision 4, so the value alone decides. A greater value of
// theirs is saved and sent back; otherwise nothing is saved, but the reply still carries our
// value. A sender off the roster gets no reply and changes nothing.
TEST(ProfileGossipAnswer, MergesThenAnswersWithTheMergedState) {
  const std::string sib = id_of(sibling());
  struct Case {
    const char* name;
    std::string sender;
    std::string ours;      // our username at rev 4
    std::string theirs;    // theirs at rev 4
    std::string error;
    std::string answered;  // the username our reply carries; empty: no reply
    int saves;
  };
  const std::vector<Case> cases = {
      {"theirs is greater", sib, "a", "b", "", "b", 1},
      {"ours is greater", sib, "b", "a", "", "b", 0},
      {"the same value", sib, "b", "b", "", "b", 0},
      {"not a sibling", std::string(64, 'c'), "a", "b",
       "profile-sync rejected: sender is not a same-account roster member", "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    GossipRig rig;
    rig.host->siblings = {sib};
    hold(rig.host->link, {field("profile.username", c.ours, 4)});
    auto [near, far] = test::make_fake_link(rig.clock, rig.runtime->executor(), {}, {});
    control::ProfileSync got{{{"profile.username", c.theirs, 4}}};
    auto r = rig.runtime->block_on(rig.gossip->answer_profile_sync(near, c.sender, got));
    if (!c.error.empty()) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), c.error);
      EXPECT_TRUE(near->delivered().empty());
    } else {
      ASSERT_TRUE(r) << r.error().message();
      const auto out = near->delivered();
      ASSERT_EQ(out.size(), 1u);
      const auto* reply = out[0].get_if<control::ProfileSync>();
      ASSERT_NE(reply, nullptr);
      // In the first case we held "a" and answer "b", which shows that the merge comes before the
      // reply is built.
      EXPECT_EQ(reply->fields, (Fields{{"profile.username", c.answered, 4}}));
    }
    EXPECT_EQ(rig.host->saves, c.saves);
    // A change is announced only when something was saved.
    EXPECT_EQ(rig.host->changes_told, c.saves);
  }
}

// Seconds with up to three decimals and no trailing zeros: 9,750 ms gives 9.75s. Negative
// durations read as 0s.
TEST(ProfileGossip, ShortDurations) {
  const std::vector<std::pair<std::int64_t, std::string>> cases = {
      {10'000, "10s"}, {9'750, "9.75s"}, {1, "0.001s"}, {0, "0s"}, {-5, "0s"}};
  for (const auto& [ms, text] : cases) EXPECT_EQ(short_duration(std::chrono::milliseconds(ms)), text) << ms;
}

}  // namespace
}  // namespace pn::profile_gossip
