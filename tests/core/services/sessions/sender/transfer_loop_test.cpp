// The transfer loop's interruptions on an injected clock: the blocked wait
// and its heal back-off, the user's pause, refusals before the first block
// and a source that changed under a resumed send.

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "core/services/sessions/sender/sender_fixture.hpp"
#include "domain/files/file_meta.hpp"
#include "obs/metrics/metric_names.hpp"
#include "obs/metrics/metrics.hpp"
#include "services/sessions/sender/block_pipeline.hpp"
#include "services/sessions/sender/guidance_port.hpp"
#include "services/sessions/guidance/state.hpp"
#include "services/sessions/sender/parked.hpp"
#include "services/sessions/sender/registry_guidance.hpp"
#include "services/sessions/sender/start.hpp"
#include "services/sessions/sender/transfer.hpp"
#include "services/sessions/sender/upload_error.hpp"
#include "support/fill_keys.hpp"
#include "support/temp_dir.hpp"

namespace pn::sessions {
namespace {

using namespace std::chrono_literals;
using test::sender::Committed;
using test::sender::ControlPeer;
using test::sender::RecordingSink;
using test::sender::ScriptedRung;
using test::sender::TrackingClock;

// Takes buffered frames in memory; down once told so, or from the start.
class MemoryEndpoint final : public DataEndpoint {
 public:
  explicit MemoryEndpoint(bool down = false) : down_(down) {}
  asio::awaitable<DataResult<PrepareUploadResp>> prepare(Id16 sid, SessionKeys64, std::vector<FileMeta> files) override {
    PrepareUploadResp r;
    r.session_id = encoding::to_hex(sid);
    for (const auto& f : files) r.tokens[encoding::to_hex(f.file_id)] = "tok";
    co_return r;
  }
  asio::awaitable<DataStatus> upload(Id16 sid, Id16, std::string token, std::uint64_t offset,
                                     std::span<const std::uint8_t> body) override {
    std::function<void()> hook;
    bool refuse = false;
    {
      std::lock_guard l(m_);
      refuse = refuse_from && blocks_ >= *refuse_from;
    }
    if (refuse) {
      if (cancel_over) co_await cancel_over->send(ControlMessage(control::Cancel{encoding::to_hex(sid), "user"}));
      co_return std::unexpected(DataEndpointError::of(DataEndpointError::Kind::UploadForbidden));
    }
    {
      std::lock_guard l(m_);
      if (down_) co_return std::unexpected(DataEndpointError::transport("link down"));
      if (token != "tok" || offset != sealed_) co_return std::unexpected(DataEndpointError::non_boundary(offset));
      sealed_ += body.size();
      ++blocks_;
      hook = after_upload;
    }
    if (hook) hook();
    co_return DataStatus{};
  }
  asio::awaitable<DataStatus> upload_stream(Id16, Id16, std::string, std::uint64_t, std::uint64_t,
                                            ChunkSource&) override {
    co_return std::unexpected(DataEndpointError::transport("no streams here"));
  }
  bool supports_stream() const override { return false; }
  std::string_view path_class() const override { return "lan-direct"; }
  asio::awaitable<void> close() override { co_return; }

  Committed position(const FileMeta& f) {
    std::lock_guard l(m_);
    return Committed{std::min<std::uint64_t>(f.size, blocks_ * f.block_size), sealed_, blocks_,
                     blocks_ == f.block_hashes.size()};
  }
  std::uint64_t blocks() {
    std::lock_guard l(m_);
    return blocks_;
  }
  std::function<void()> after_upload;
  // From this block on the upload is refused as a receiver refuses a
  // session it no longer holds; with `cancel_over` set, its cancel goes out
  // there first, as from a receiver whose user cancelled.
  std::optional<std::uint64_t> refuse_from;
  std::shared_ptr<test::ControlPipeEnd> cancel_over;

 private:
  std::mutex m_;
  bool down_;
  std::uint64_t sealed_ = 0;
  std::uint64_t blocks_ = 0;
};

// Streams as a data channel does: takes every frame the moment it is
// offered; the receiver commits what it was told to.
class ChannelEndpoint final : public DataEndpoint {
 public:
  asio::awaitable<DataResult<PrepareUploadResp>> prepare(Id16 sid, SessionKeys64, std::vector<FileMeta> files) override {
    PrepareUploadResp r;
    r.session_id = encoding::to_hex(sid);
    r.upload_stream = true;
    for (const auto& f : files) r.tokens[encoding::to_hex(f.file_id)] = "tok";
    co_return r;
  }
  asio::awaitable<DataStatus> upload(Id16, Id16, std::string, std::uint64_t, std::span<const std::uint8_t>) override {
    co_return std::unexpected(DataEndpointError::transport("streams only"));
  }
  asio::awaitable<DataStatus> upload_stream(Id16, Id16, std::string, std::uint64_t, std::uint64_t,
                                            ChunkSource& source) override {
    for (std::uint64_t k = 0;; ++k) {
      auto chunk = co_await source.chunk(k);
      if (!chunk) co_return std::unexpected(chunk.error());
      if (!*chunk) co_return DataStatus{};
      std::lock_guard l(m_);
      sealed_ += (*chunk)->size();
      ++blocks_;
    }
  }
  bool supports_stream() const override { return true; }
  std::string_view path_class() const override { return "server-p2p"; }
  asio::awaitable<void> close() override { co_return; }

  // Nothing committed until `commit_all`; then everything taken so far.
  Committed position(const FileMeta& f) {
    std::lock_guard l(m_);
    if (!commit_all) return Committed{};
    return Committed{std::min<std::uint64_t>(f.size, blocks_ * f.block_size), sealed_, blocks_,
                     blocks_ == f.block_hashes.size()};
  }
  std::pair<std::uint64_t, std::uint64_t> taken() {
    std::lock_guard l(m_);
    return {blocks_, sealed_};
  }
  void release() {
    std::lock_guard l(m_);
    commit_all = true;
  }

 private:
  std::mutex m_;
  bool commit_all = false;
  std::uint64_t sealed_ = 0;
  std::uint64_t blocks_ = 0;
};

class TransferLoop : public ::testing::Test {
 protected:
  void SetUp() override {
    auto rt = SafeRuntime::build(RuntimeOptions{.clock = clock});
    ASSERT_TRUE(rt);
    runtime = *rt;
  }
  void TearDown() override {
    for (auto& p : peers) p->end()->close_incoming();
  }

  OutgoingFile file_of(const std::string& bytes, std::uint32_t block) {
    test::sender::write_file(dir / "src", bytes);
    auto meta = file_meta::describe_file(dir / "src", block);
    EXPECT_TRUE(meta);
    return OutgoingFile{*meta, false, dir / "src"};
  }

  template <class Endpoint>
  std::shared_ptr<SenderSession> session_over(std::shared_ptr<Endpoint> endpoint, const FileMeta& file,
                                              std::shared_ptr<DataSupervisor> supervisor,
                                              test::ControlPipeEnd::Wire wire = {}) {
    auto [mine, theirs] = test::make_control_pipe(runtime->executor(), wire);
    peer = std::make_shared<ControlPeer>(theirs, [endpoint, file](const std::string&, const std::string&) {
      return endpoint->position(file);
    });
    peer->start(runtime->executor());
    peers.push_back(peer);
    SenderSessionInit init;
    init.peer_tls_fp = std::string(64, 'a');
    init.control = mine;
    init.uploader = endpoint;
    init.sink = sink;
    init.session_id.fill(sid_fill);
    init.session_key = test::key_of(9);
    init.supervisor = std::move(supervisor);
    init.clock = clock;
    init.runtime = runtime;
    init.guidance = registry_guidance ? registry_guidance : std::shared_ptr<SendGuidance>(guidance);
    return std::make_shared<SenderSession>(std::move(init));
  }

  std::future<Status> run(std::vector<OutgoingFile> files, std::shared_ptr<SenderSession> session) {
    auto rt = runtime;
    return std::async(std::launch::async, [rt, files = std::move(files), session]() mutable {
      return rt->block_on(start_transfer(std::move(files), session));
    });
  }

  test::TempDir dir;
  std::shared_ptr<TrackingClock> clock = std::make_shared<TrackingClock>();
  std::shared_ptr<SafeRuntime> runtime;
  std::shared_ptr<RecordingSink> sink = std::make_shared<RecordingSink>();
  std::shared_ptr<LocalNegotiations> guidance = std::make_shared<LocalNegotiations>();
  std::shared_ptr<SendGuidance> registry_guidance;  // used instead when set
  // The registry a core session would hand its sends.
  std::shared_ptr<guidance::Registry> negotiations = std::make_shared<guidance::Registry>();
  std::uint8_t sid_fill = 0x42;
  std::shared_ptr<ControlPeer> peer;
  std::vector<std::shared_ptr<ControlPeer>> peers;
};

// Over the in-memory negotiations and over the registry the live session
// uses: the same back-off, heal count, steps and counters.
TEST_F(TransferLoop, HealsBackOffOneThreeNineTwentySevenThirtyThenWaitOutTheTwoMinutes) {
  auto file = file_of(test::sender::pattern(40, 1), 16);
  for (const bool over_registry : {false, true}) {
    SCOPED_TRACE(over_registry ? "registry" : "local");
    sid_fill = over_registry ? 0x63 : 0x42;
    registry_guidance = over_registry ? std::make_shared<RegistryGuidance>(clock, negotiations) : nullptr;
    auto endpoint = std::make_shared<MemoryEndpoint>(/*down=*/true);
    auto rung = std::make_shared<ScriptedRung>(kLaneLanDirect, *clock);
    auto supervisor = std::make_shared<DataSupervisor>(std::vector<std::shared_ptr<DataRung>>{rung});
    auto session = session_over(endpoint, file.desc, supervisor);
    const std::string sid = session->session_id_text();
    auto raised = std::make_shared<std::vector<std::string>>();
    auto raised_lock = std::make_shared<std::mutex>();
    if (over_registry)
      negotiations->begin_negotiation(sid, std::nullopt,
                                      [raised, raised_lock](const std::string&, const GuidedStep& st) {
                                        std::lock_guard l(*raised_lock);
                                        raised->push_back(st.reason.value_or(""));
                                      });
    const auto heals_before = obs::metrics::value(metric::kGuidanceHealAttempts);
    const auto exhausted_before = obs::metrics::value(metric::kGuidanceHealsExhausted);
    const std::int64_t start = clock->monotonic_ms();
    auto done = run({file}, session);

    // The first supervise right after the failure, then one heal after each
    // back-off: 1, 3, 9, 27 and 30 s.
    std::int64_t now = start;
    for (std::int64_t backoff : {1000, 3000, 9000, 27000, 30000}) {
      ASSERT_TRUE(clock->wait_for_deadline(now + backoff)) << "no back-off of " << backoff << " ms at " << now;
      clock->advance(std::chrono::milliseconds{backoff});
      now += backoff;
    }
    // Heals exhausted: one more 30-s round of waiting, then the 120-s limit.
    ASSERT_TRUE(clock->wait_for_deadline(start + 100'000));
    clock->advance(30s);
    ASSERT_TRUE(clock->wait_for_deadline(start + 120'000));
    clock->advance(20s);
    ASSERT_EQ(done.wait_for(20s), std::future_status::ready);
    auto result = done.get();

    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind(), ErrorKind::Transport);
    EXPECT_EQ(result.error().message(), "the transfer waited too long for a connection: peer-away");
    std::vector<std::int64_t> opened = rung->opened_at();
    for (auto& at : opened) at -= start;
    EXPECT_EQ(opened, (std::vector<std::int64_t>{0, 1000, 4000, 13000, 40000, 70000}));
    EXPECT_EQ(obs::metrics::value(metric::kGuidanceHealAttempts) - heals_before, 5u);
    if (over_registry) {
      EXPECT_EQ(negotiations->view(sid)->heal_attempts, 5u);
      std::lock_guard l(*raised_lock);
      EXPECT_EQ(*raised, (std::vector<std::string>{"blocked: peer", "heal exhausted: peer"}));
      EXPECT_EQ(obs::metrics::value(metric::kGuidanceHealsExhausted) - exhausted_before, 1u);
      negotiations->forget_negotiation(sid);
    } else {
      EXPECT_EQ(guidance->heal_count(sid), 5u);
      EXPECT_EQ(guidance->steps(sid), (std::vector<std::string>{"blocked", "heal exhausted"}));
    }
    EXPECT_EQ(peer->paused_reasons(), (std::vector<std::string>{"peer-away"}));
    EXPECT_EQ(sink->count_of("blocked peer-away peer"), over_registry ? 2u : 1u);
    EXPECT_EQ(sink->count_of("failed the transfer waited too long for a connection: peer-away"),
              over_registry ? 2u : 1u);
    EXPECT_EQ(session->state(), SendState::Failed);
  }
  registry_guidance = nullptr;
}

TEST_F(TransferLoop, ABlockedFileResumesOnANewPathAndSaysResumedOnce) {
  auto file = file_of(test::sender::pattern(48, 2), 16);
  auto dead = std::make_shared<MemoryEndpoint>(/*down=*/true);
  auto alive = std::make_shared<MemoryEndpoint>();
  auto rung = std::make_shared<ScriptedRung>(kLaneLanDirect, *clock);
  auto supervisor = std::make_shared<DataSupervisor>(std::vector<std::shared_ptr<DataRung>>{rung});
  // The peer's answers come from the path that works.
  auto session = session_over(alive, file.desc, supervisor);
  session->fields().lock()->uploader = dead;
  auto done = run({file}, session);
  ASSERT_TRUE(clock->wait_for_deadline(1000));
  rung->push(alive);
  clock->advance(1s);
  ASSERT_EQ(done.wait_for(20s), std::future_status::ready);
  auto result = done.get();
  ASSERT_TRUE(result) << result.error().display();
  EXPECT_EQ(alive->blocks(), 3u);
  EXPECT_EQ(peer->count("paused"), 1u);
  EXPECT_EQ(peer->count("resumed"), 1u);
  EXPECT_EQ(sink->count_of("resumed"), 1u);
}

TEST_F(TransferLoop, APauseSendsOnePauseAndOneResumeAndTheFileGoesOn) {
  auto file = file_of(test::sender::pattern(50, 3), 16);
  auto endpoint = std::make_shared<MemoryEndpoint>();
  auto session = session_over(endpoint, file.desc, std::make_shared<DataSupervisor>());
  ASSERT_TRUE(session->pause());
  EXPECT_FALSE(session->set_state(SendState::Blocked));  // a paused session only ends
  auto done = run({file}, session);
  ASSERT_TRUE(clock->wait_for_deadline(250));
  clock->advance(250ms);
  ASSERT_TRUE(clock->wait_for_deadline(500));
  ASSERT_TRUE(session->resume());
  clock->advance(250ms);
  ASSERT_EQ(done.wait_for(20s), std::future_status::ready);
  auto result = done.get();
  ASSERT_TRUE(result) << result.error().display();
  EXPECT_EQ(endpoint->blocks(), 4u);
  EXPECT_EQ(peer->count("pause"), 1u);
  EXPECT_EQ(peer->count("resume"), 1u);
  EXPECT_EQ(sink->count_of("resumed 0"), 1u);
  EXPECT_EQ(session->state(), SendState::Completed);
}

// The resume comes while the pause waits: the file goes on at once, not at
// the pause's next look (no virtual time passes).
TEST_F(TransferLoop, AResumeEndsThePauseAtOnce) {
  auto file = file_of(test::sender::pattern(50, 3), 16);
  auto endpoint = std::make_shared<MemoryEndpoint>();
  auto session = session_over(endpoint, file.desc, std::make_shared<DataSupervisor>());
  ASSERT_TRUE(session->pause());
  auto done = run({file}, session);
  ASSERT_TRUE(clock->wait_for_deadline(clock->monotonic_ms() + kPausePollMs));
  ASSERT_TRUE(session->resume());
  ASSERT_EQ(done.wait_for(10s), std::future_status::ready) << "the resume waited for the clock";
  auto result = done.get();
  ASSERT_TRUE(result) << result.error().display();
  EXPECT_EQ(endpoint->blocks(), 4u);
  EXPECT_EQ(peer->count("resume"), 1u);
}

TEST_F(TransferLoop, RefusalsBeforeAnyBlockGoesOut) {
  auto good = file_of("abc", 16);
  struct Case {
    std::string name;
    std::vector<OutgoingFile> files;
    ErrorKind kind;
    std::string text;
  };
  auto zero = good;
  zero.desc.block_size = 0;
  auto missing = good;
  missing.path = dir / "gone";
  std::vector<Case> cases = {
      {"empty manifest", {}, ErrorKind::InvalidArgument, "start_transfer called with an empty file manifest"},
      {"block size 0", {zero}, ErrorKind::InvalidArgument,
       fmt::format("file {} has block size 0: it cannot be cut into blocks", encoding::to_hex(good.desc.file_id))},
      {"missing source", {missing}, ErrorKind::Io, "stat source: No such file or directory"},
  };
  for (auto& c : cases) {
    auto endpoint = std::make_shared<MemoryEndpoint>();
    auto session = session_over(endpoint, good.desc, std::make_shared<DataSupervisor>());
    auto result = runtime->block_on(start_transfer(c.files, session));
    ASSERT_FALSE(result) << c.name;
    EXPECT_EQ(result.error().kind(), c.kind) << c.name;
    EXPECT_EQ(result.error().message(), c.text) << c.name;
    EXPECT_EQ(endpoint->blocks(), 0u) << c.name;
    EXPECT_EQ(sink->count_of("failed " + c.text), 1u) << c.name;
  }
}

TEST_F(TransferLoop, ASourceThatChangedMidSendFailsTheFileCleanly) {
  const std::string bytes = test::sender::pattern(64, 4);
  auto file = file_of(bytes, 16);
  auto endpoint = std::make_shared<MemoryEndpoint>();
  // Same length, other bytes: only the stamp and the block hashes can tell.
  // Swapped in whole, so a block read meanwhile never sees a half-written file.
  endpoint->after_upload = [path = file.path, bytes] {
    std::string other = bytes;
    for (auto& ch : other) ch = static_cast<char>(ch ^ 0x5a);
    const auto next = path.string() + ".next";
    test::sender::write_file(next, other);
    // A new file can get the old one's coarse mtime: move it on, so the
    // stamp tells (the sources still read the old file through their fds).
    std::filesystem::last_write_time(next, std::filesystem::last_write_time(path) + std::chrono::seconds(1));
    std::filesystem::rename(next, path);
  };
  auto session = session_over(endpoint, file.desc, std::make_shared<DataSupervisor>());
  auto result = runtime->block_on(start_transfer({file}, session));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind(), ErrorKind::Io);
  EXPECT_EQ(result.error().message().rfind("source file changed during transfer (", 0), 0u) << result.error().message();
  // The blocks prepared before the change (the one going out and those
  // ahead of it) were the manifest's own; nothing after them was sealed from
  // the changed bytes.
  EXPECT_LE(endpoint->blocks(), BlockPipeline::kDepth);
  // The page hears of it once, like every other failure of an open session.
  EXPECT_EQ(sink->count_of("failed source file changed during transfer ("), 1u);
  EXPECT_EQ(sink->count_of("failed"), 1u);
}

// The page's path commands write the session's guidance registry; a send
// whose negotiation lives there follows them while it waits blocked.
TEST_F(TransferLoop, ThePagesPickRetryAndDeclineReachABlockedSendThroughTheRegistry) {
  registry_guidance = std::make_shared<RegistryGuidance>(clock, negotiations);
  auto file = file_of(test::sender::pattern(48, 6), 16);
  enum class Answer { Pick, Retry, Decline };
  for (Answer answer : {Answer::Pick, Answer::Retry, Answer::Decline}) {
    SCOPED_TRACE(static_cast<int>(answer));
    sid_fill = static_cast<std::uint8_t>(0x61 + static_cast<int>(answer));
    const bool goes_on = answer != Answer::Decline;
    auto dead = std::make_shared<MemoryEndpoint>(/*down=*/true);
    auto alive = std::make_shared<MemoryEndpoint>();
    auto rung = std::make_shared<ScriptedRung>(kLaneLanDirect, *clock);
    auto supervisor = std::make_shared<DataSupervisor>(std::vector<std::shared_ptr<DataRung>>{rung});
    auto session = session_over(alive, file.desc, supervisor);
    session->fields().lock()->uploader = dead;
    const std::string sid = session->session_id_text();
    // As the driver leaves it: the page follows the negotiation, the control rides the LAN.
    auto steps = std::make_shared<std::vector<GuidedStep>>();
    auto steps_lock = std::make_shared<std::mutex>();
    negotiations->begin_negotiation(sid, std::string("peer"),
                                    [steps, steps_lock](const std::string&, const GuidedStep& st) {
                                      std::lock_guard l(*steps_lock);
                                      steps->push_back(st);
                                    });
    negotiations->set_control_lanes(sid, {static_cast<std::uint8_t>(ControlWireKind::Lan)});

    const std::int64_t backoff_end = clock->monotonic_ms() + 1000;
    auto done = run({file}, session);
    ASSERT_TRUE(clock->wait_for_deadline(backoff_end));
    {
      std::lock_guard l(*steps_lock);
      ASSERT_EQ(steps->size(), 1u);
      EXPECT_EQ(steps->at(0).action, GuidedAction::Retry);
      EXPECT_EQ(steps->at(0).lane, Lane::LanDirect);
      EXPECT_EQ(steps->at(0).peer_name, std::optional<std::string>("peer"));
    }
    EXPECT_EQ(negotiations->view(sid)->offered_lanes, std::vector<Lane>{Lane::LanDirect});
    if (goes_on) rung->push(alive);
    switch (answer) {
      case Answer::Pick: ASSERT_TRUE(negotiations->choose_path(sid, Lane::LanDirect, false)); break;
      case Answer::Retry: ASSERT_TRUE(negotiations->request_retry(sid)); break;  // the send is held
      case Answer::Decline: ASSERT_TRUE(negotiations->decline_transfer(*clock, sid)); break;
    }
    // No back-off runs out: the answer itself wakes the wait.
    ASSERT_EQ(done.wait_for(20s), std::future_status::ready);
    auto result = done.get();
    if (goes_on) {
      ASSERT_TRUE(result) << result.error().display();
      EXPECT_EQ(peer->count("path-switch"), answer == Answer::Pick ? 1u : 0u);
      EXPECT_EQ(alive->blocks(), 3u);
      EXPECT_EQ(rung->opened_at().size(), 2u);  // the supervise at the cut, then the answer's
    } else {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().message(), "the transfer was declined: Local");
    }
    EXPECT_EQ(negotiations->view(sid)->heal_attempts, 0u);
    negotiations->forget_negotiation(sid);
  }
}

class PairedPeer final : public PeerStanding {
 public:
  bool in_roster(const std::string&) override { return false; }
  bool own_account_device(const std::string&) override { return false; }
  bool paired(const std::string&) override { return true; }
};

// A session registered as start_session takes it, with a paired peer and a
// parked list of its own.
struct Registered {
  explicit Registered(std::shared_ptr<SenderSession> session)
      : registry(std::make_shared<SendSessionRegistry>()), handle(registry->register_session(std::move(session))) {
    deps.standing = std::make_shared<PairedPeer>();
    deps.parked = std::make_shared<ParkedSessions>();
  }
  std::shared_ptr<SendSessionRegistry> registry;
  std::shared_ptr<SendSessionHandle> handle;
  StartSessionDeps deps;
};

TEST_F(TransferLoop, OnlyAFailedSendIsParkedNeverOneItsUserOrItsPeerEnded) {
  enum class End { Failure, ThisUser, Peer };
  const std::string peer(64, 'p');
  auto file = file_of(test::sender::pattern(50, 5), 16);
  for (End how : {End::Failure, End::ThisUser, End::Peer}) {
    SCOPED_TRACE(static_cast<int>(how));
    auto session = session_over(std::make_shared<MemoryEndpoint>(), file.desc, std::make_shared<DataSupervisor>());
    session->fields().lock()->peer_device_id = peer;
    Registered started(session);
    std::vector<OutgoingFile> manifest{file};
    if (how == End::Failure) manifest[0].path = dir / "gone";
    // Held in the pause loop until the end comes.
    if (how != End::Failure) {
      ASSERT_TRUE(session->pause());
    }
    const std::int64_t tick = clock->monotonic_ms() + 250;
    auto done = std::async(std::launch::async, [&started, &manifest] {
      return start_session(*started.handle, manifest, std::nullopt, std::nullopt, started.deps);
    });
    if (how != End::Failure) {
      ASSERT_TRUE(clock->wait_for_deadline(tick));
      if (how == End::ThisUser) {
        (void)runtime->block_on(session->end(0));
      } else {
        (void)session->apply_peer_message(ControlMessage(control::Cancel{session->session_id_text(), "user"}));
      }
      clock->advance(250ms);
    }
    ASSERT_EQ(done.wait_for(20s), std::future_status::ready);
    auto result = done.get();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), how == End::Failure ? "stat source: No such file or directory"
                                                            : std::string(kSendCancelled));
    EXPECT_EQ(started.deps.parked->holds(peer), how == End::Failure);
  }
}

// A receiver whose user cancels sends its cancel on the control wire and
// then refuses the upload in flight; the refusal can reach the sender first,
// while nothing reads that wire. The send is still the peer's cancel: not a
// failure, and not parked for a retry. A refusal with no cancel behind it
// stays a failure.
TEST_F(TransferLoop, AReceiversCancelAheadOfItsRefusalEndsTheSendAsThePeers) {
  const std::string peer_id(64, 'p');
  auto file = file_of(test::sender::pattern(48, 3), 16);
  const std::string refused = from_upload_error(DataEndpointError::of(DataEndpointError::Kind::UploadForbidden)).message();
  for (bool cancelled : {true, false}) {
    SCOPED_TRACE(cancelled ? "cancel, then refusal" : "refusal alone");
    sink = std::make_shared<RecordingSink>();
    auto endpoint = std::make_shared<MemoryEndpoint>();
    endpoint->refuse_from = 1;
    auto session = session_over(endpoint, file.desc, std::make_shared<DataSupervisor>());
    if (cancelled) endpoint->cancel_over = peer->end();
    session->fields().lock()->peer_device_id = peer_id;
    Registered started(session);
    std::vector<OutgoingFile> manifest{file};
    auto done = std::async(std::launch::async, [&started, &manifest] {
      return start_session(*started.handle, manifest, std::nullopt, std::nullopt, started.deps);
    });
    ASSERT_EQ(done.wait_for(20s), std::future_status::ready);
    auto result = done.get();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), cancelled ? std::string(kSendCancelled) : refused);
    EXPECT_EQ(sink->count_of("cancelled by peer"), cancelled ? 1u : 0u);
    EXPECT_EQ(sink->count_of("failed "), cancelled ? 0u : 1u);
    EXPECT_EQ(session->fields().lock()->outcome, cancelled ? SendOutcome::EndedByPeer : SendOutcome::Open);
    EXPECT_EQ(started.deps.parked->holds(peer_id), !cancelled);
    EXPECT_EQ(endpoint->blocks(), 1u);
  }
}

// The first file arrived verified, the second failed: the retry offers the
// second only, so the receiver does not get the first one twice.
TEST_F(TransferLoop, AParkedSendKeepsOnlyTheFilesTheReceiverHasNotVerified) {
  const std::string peer(64, 'p');
  auto file = file_of(test::sender::pattern(50, 6), 16);
  auto gone = file;
  gone.path = dir / "gone";
  gone.desc.file_id.fill(0x77);
  auto session = session_over(std::make_shared<MemoryEndpoint>(), file.desc, std::make_shared<DataSupervisor>());
  session->fields().lock()->peer_device_id = peer;
  Registered started(session);
  auto result = start_session(*started.handle, {file, gone}, std::nullopt, std::nullopt, started.deps);
  ASSERT_FALSE(result);
  EXPECT_EQ(sink->count_of("completed " + encoding::to_hex(file.desc.file_id)), 1u);
  auto parked = started.deps.parked->take(peer);
  ASSERT_TRUE(parked);
  ASSERT_EQ(parked->files.size(), 1u);
  EXPECT_EQ(parked->files[0].desc.file_id, gone.desc.file_id);
  // It carries what this attempt delivered, so that the retry's history
  // lists the first file too.
  EXPECT_EQ(parked->delivered, (DeliveredFiles{{file.desc.file_name, file.desc.size}}));
}

// The peer's control anchor as a heal dials it: closed until told open.
class ScriptedRedial final : public AnchorRedial {
 public:
  explicit ScriptedRedial(Clock& clock) : clock_(clock) {}
  asio::awaitable<bool> anchor_opens(const std::string& peer) override {
    std::lock_guard l(m_);
    dialled_at.push_back(clock_.monotonic_ms());
    peers.push_back(peer);
    co_return opens;
  }
  void open() {
    std::lock_guard l(m_);
    opens = true;
  }
  std::vector<std::int64_t> dialled() {
    std::lock_guard l(m_);
    return dialled_at;
  }
  std::vector<std::string> peers;

 private:
  Clock& clock_;
  std::mutex m_;
  bool opens = false;
  std::vector<std::int64_t> dialled_at;
};

class CountingBooks final : public SendBookkeeping {
 public:
  void record_history(SendHistoryRecord) override { ++records; }
  void quick_share_result(const std::string&, bool, std::size_t) override {}
  void keep_wifi_group(const std::optional<std::string>&, std::shared_ptr<BridgeHold>) override {}
  std::atomic<int> records{0};
};

// The receiver's program ended: data path and control wire went together,
// and it is back a few seconds later. A heal that finds the wire gone dials
// the receiver's anchor; once it opens the send is handed, unreported,
// to a retry that runs at once with the files not yet verified. Without
// anyone to run that retry, the failure is the send's and it is parked.
TEST_F(TransferLoop, ABlockedSendWhoseControlWireIsGoneRedialsItsAnchorAndIsRetriedOnceItOpens) {
  const std::string peer_id(64, 'p');
  auto file = file_of(test::sender::pattern(48, 7), 16);
  for (const bool retry_here : {true, false}) {
    SCOPED_TRACE(retry_here ? "retried at once" : "parked");
    sink = std::make_shared<RecordingSink>();
    sid_fill = retry_here ? 0x51 : 0x52;
    auto dead = std::make_shared<MemoryEndpoint>(/*down=*/true);
    auto rung = std::make_shared<ScriptedRung>(kLaneLanDirect, *clock);
    auto supervisor = std::make_shared<DataSupervisor>(std::vector<std::shared_ptr<DataRung>>{rung});
    auto redial = std::make_shared<ScriptedRedial>(*clock);
    auto session = [&] {
      auto [mine, theirs] = test::make_control_pipe(runtime->executor(), {});
      peer = std::make_shared<ControlPeer>(theirs, [dead, file](const std::string&, const std::string&) {
        return dead->position(file.desc);
      });
      peer->start(runtime->executor());
      peers.push_back(peer);
      SenderSessionInit init;
      init.peer_tls_fp = std::string(64, 'a');
      init.peer_device_id = peer_id;
      init.control = mine;
      init.uploader = dead;
      init.sink = sink;
      init.session_id.fill(sid_fill);
      init.session_key = test::key_of(9);
      init.supervisor = supervisor;
      init.clock = clock;
      init.runtime = runtime;
      init.guidance = guidance;
      init.redial = redial;
      return std::make_shared<SenderSession>(std::move(init));
    }();
    auto books = std::make_shared<CountingBooks>();
    Registered started(session);
    started.deps.books = books;
    std::vector<ParkedRetryJob> retried;
    if (retry_here)
      started.deps.retry_now = [&retried](ParkedRetryJob job) {
        retried.push_back(std::move(job));
        return Status{};
      };
    const std::int64_t start = clock->monotonic_ms();
    auto done = std::async(std::launch::async, [&started, &file] {
      return start_session(*started.handle, {file}, std::nullopt, std::nullopt, started.deps);
    });
    ASSERT_TRUE(clock->wait_for_deadline(start + 1000));
    std::dynamic_pointer_cast<test::ControlPipeEnd>(session->fields().lock()->control)->close_incoming();
    clock->advance(1s);  // the heal that finds the wire gone dials the anchor: still closed
    ASSERT_TRUE(clock->wait_for_deadline(start + 4000));
    redial->open();
    clock->advance(3s);  // the next heal dials it again: open
    const bool ended = done.wait_for(20s) == std::future_status::ready;
    if (!ended) clock->advance(10min);
    auto result = done.get();
    ASSERT_TRUE(ended) << "the send waited on with its peer's anchor open";

    std::vector<std::int64_t> dialled = redial->dialled();
    for (auto& at : dialled) at -= start;
    EXPECT_EQ(dialled, (std::vector<std::int64_t>{1000, 4000}));
    EXPECT_EQ(redial->peers, (std::vector<std::string>{peer_id, peer_id}));
    // The first supervise opened the rung; the heals never got past the dead wire.
    EXPECT_EQ(rung->opened_at().size(), 1u);
    EXPECT_EQ(session->state(), SendState::Failed);
    if (retry_here) {
      ASSERT_TRUE(result) << result.error().display();
      ASSERT_EQ(retried.size(), 1u);
      EXPECT_EQ(retried[0].peer_device_id, peer_id);
      EXPECT_EQ(encoding::to_hex(retried[0].send.session_id), session->session_id_text());
      ASSERT_EQ(retried[0].send.files.size(), 1u);
      EXPECT_EQ(retried[0].send.files[0].desc.file_id, file.desc.file_id);
      EXPECT_FALSE(retried[0].failure_told);
      EXPECT_EQ(retried[0].previous, session);
      EXPECT_EQ(sink->count_of("failed"), 0u);
      EXPECT_EQ(books->records.load(), 0) << "the retry writes the send's history";
      EXPECT_FALSE(started.deps.parked->holds(peer_id));
    } else {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().message(), "the control wire is gone; the send goes on over a new one");
      EXPECT_EQ(sink->count_of("failed the control wire is gone"), 1u);
      EXPECT_EQ(books->records.load(), 1);
      EXPECT_TRUE(started.deps.parked->holds(peer_id));
    }
  }
}

TEST(UploadErrorTable, EachEndpointErrorHasItsNearestRow) {
  using K = DataEndpointError::Kind;
  struct Row {
    DataEndpointError error;
    ErrorKind kind;
    std::string text;
  };
  const std::vector<Row> rows = {
      {DataEndpointError::pin_failed("TLS pin mismatch"), ErrorKind::CertInvalid, "TLS pin mismatch"},
      {DataEndpointError::of(K::PrepareForbidden), ErrorKind::CertInvalid, "prepare-upload sessionPubKey != eph_pub"},
      {DataEndpointError::of(K::PrepareRejected), ErrorKind::VerificationFailed, "merkle root mismatch"},
      {DataEndpointError::non_boundary(4116), ErrorKind::InvalidArgument, "offset 4116 is not a sealed-block boundary"},
      {DataEndpointError::of(K::UploadForbidden), ErrorKind::CertInvalid, "invalid upload token"},
      {DataEndpointError::http_status(409, "{\"error\":\"stream-in-flight\"}"), ErrorKind::Protocol,
       "HTTP 409: {\"error\":\"stream-in-flight\"}"},
      {DataEndpointError::transport("connect: Connection refused"), ErrorKind::Transport, "connect: Connection refused"},
  };
  for (const auto& r : rows) {
    const PnError e = from_upload_error(r.error);
    EXPECT_EQ(e.kind(), r.kind) << r.error.kind_name();
    EXPECT_EQ(e.message(), r.text) << r.error.kind_name();
  }
}

}  // namespace
// The receiving stack queues whatever a data channel brings for a reader
// slower than the path: the stream goes no further than its window past
// what the receiver committed, and on as the receiver commits.
TEST_F(TransferLoop, ADataChannelStreamWaitsForTheReceiverToCommit) {
  constexpr std::uint32_t kBlock = 1u << 20;
  constexpr std::uint64_t kWindow = 12u << 20;
  auto file = file_of(test::sender::pattern(20 * kBlock, 5), kBlock);
  auto endpoint = std::make_shared<ChannelEndpoint>();
  auto supervisor = std::make_shared<DataSupervisor>();
  auto session = session_over(endpoint, file.desc, supervisor);
  const std::int64_t start = clock->monotonic_ms();
  auto done = run({file}, session);
  // Asked for the position, answered "nothing": the stream waits.
  ASSERT_TRUE(clock->wait_for_deadline(start + 20));
  const auto [blocks, sealed] = endpoint->taken();
  EXPECT_LT(blocks, 20u);
  EXPECT_LE(sealed, kWindow + kBlock + 4096);
  EXPECT_GE(sealed, kWindow - kBlock);
  endpoint->release();
  for (int i = 0; i < 5000 && done.wait_for(1ms) != std::future_status::ready; ++i) clock->advance(20ms);
  ASSERT_EQ(done.wait_for(20s), std::future_status::ready);
  auto result = done.get();
  ASSERT_TRUE(result) << result.error().display();
  EXPECT_EQ(endpoint->taken().first, 20u);
}

// A receiver too busy to answer a progress query in time is the one the
// window is for: a late answer keeps the stream within it, and the stream
// goes on once the answers come.
TEST_F(TransferLoop, ALateAnswerStillHoldsADataChannelStreamToItsWindow) {
  constexpr std::uint32_t kBlock = 1u << 20;
  constexpr std::uint64_t kWindow = 12u << 20;
  auto file = file_of(test::sender::pattern(20 * kBlock, 6), kBlock);
  auto endpoint = std::make_shared<ChannelEndpoint>();
  auto session = session_over(endpoint, file.desc, std::make_shared<DataSupervisor>());
  const std::int64_t start = clock->monotonic_ms();
  auto done = run({file}, session);
  ASSERT_TRUE(clock->wait_for_deadline(start + 20));
  // Five seconds in which the receiver answers nothing.
  peer->hold_answers();
  for (int i = 0; i < 250; ++i) {
    clock->advance(20ms);
    std::this_thread::sleep_for(1ms);
  }
  const auto [blocks, sealed] = endpoint->taken();
  EXPECT_LT(blocks, 20u) << "a late answer freed the stream from its window";
  EXPECT_LE(sealed, kWindow + kBlock + 4096);
  endpoint->release();
  peer->answer_held(runtime->executor());
  for (int i = 0; i < 5000 && done.wait_for(1ms) != std::future_status::ready; ++i) clock->advance(20ms);
  ASSERT_EQ(done.wait_for(20s), std::future_status::ready);
  auto result = done.get();
  ASSERT_TRUE(result) << result.error().display();
  EXPECT_EQ(endpoint->taken().first, 20u);
}

}  // namespace pn::sessions
