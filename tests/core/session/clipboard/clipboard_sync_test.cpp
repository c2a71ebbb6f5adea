// Two (or three) devices of one account, each with its own keys, over
// in-memory control pipes on the manual clock: the publish, the answering
// handler's refusals, the line cap and the wake.
#include "session/clipboard/clipboard_sync.hpp"

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "domain/crypto/encoding.hpp"
#include "domain/crypto/kex.hpp"
#include "platform/posix/file_storage.hpp"
#include "platform/thread/os_thread.hpp"
#include "services/clipboard/clip_seal.hpp"
#include "services/clipboard/copied_files.hpp"
#include "services/clipboard/staging.hpp"
#include "services/sessions/outbound/kex_identity.hpp"
#include "services/sessions/paths/probe.hpp"
#include "support/control_pipe.hpp"
#include "support/eventually.hpp"
#include "support/fake_peers.hpp"
#include "support/identity_fixtures.hpp"
#include "support/temp_dir.hpp"

namespace pn::clipboard_sync {
namespace {

namespace asio = boost::asio;

struct Recorder final : clipboard::ClipboardListener {
  std::mutex mutex;
  std::vector<clipboard::ClipboardEvent> events;
  void on_clipboard_event(const clipboard::ClipboardEvent& e) override {
    std::lock_guard l(mutex);
    events.push_back(e);
  }
  std::vector<clipboard::event::Failed> failed() {
    std::lock_guard l(mutex);
    std::vector<clipboard::event::Failed> out;
    for (auto& e : events)
      if (auto* f = std::get_if<clipboard::event::Failed>(&e)) out.push_back(*f);
    return out;
  }
};

struct Node;

// Dials connect to the node the address names; its handler reads the
// opening line as the receiver's admission does, then serves the wire.
struct Net {
  std::map<std::string, Node*> by_addr;
  std::set<std::string> silent;  // accept and never answer
  std::shared_ptr<SafeRuntime> runtime;
};

class FakeClipboardSyncContext final : public ClipboardContext {
 public:
  FakeClipboardSyncContext(test::Device& dev, Net& net) : dev_(dev), net_(net) {}
  Result<outbound::KexIdentity> kex_identity() override { return outbound::cert_kex_identity(*dev_.identity); }
  Result<nearby::same_account_kex::LocalHelloIdentity> hello_identity() override {
    auto me = kex_identity();
    if (!me) return fail(me.error());
    return nearby::same_account_kex::LocalHelloIdentity{me->tls_cert_fp_hex, me->device_seed, me->device_pub,
                                                        me->account_key, cert_envelope::encode(me->cert)};
  }
  std::optional<std::string> own_device_id() override {
    // The window's end, on its way to publish a held copy, waits here while
    // the test holds it.
    if (current_thread_name() == "pn-clip-debounce") {
      std::unique_lock l(held_mutex);
      ++held_waiting;
      held_cv.notify_all();
      held_cv.wait(l, [&] { return !hold_window_end; });
    }
    return dev_.device_id();
  }
  std::mutex held_mutex;
  std::condition_variable held_cv;
  bool hold_window_end = false;
  int held_waiting = 0;
  std::vector<UnifiedDevice> unified_rows() override { return rows; }
  asio::awaitable<Result<ControlTransportHandle>> dial(PeerAddr addr) override;
  void rearm_lan_hint(const std::string& peer, const PeerAddr& remote) override {
    std::lock_guard l(hints_mutex);
    hints.emplace_back(peer, remote);
  }
  bool can_wake() override { return true; }
  std::mutex hints_mutex;
  std::vector<std::pair<std::string, PeerAddr>> hints;
  void push_wake() override { ++wakes; }
  Status send_clip_files(const std::string& device_id, std::vector<sessions::OutgoingFile> files) override;
  std::atomic<int> sends{0};
  std::atomic<int> entered{0}, left{0};
  std::mutex sent_mutex;
  std::vector<FileMeta> sent;
  // Holds a serve's send until released.
  std::mutex gate_mutex;
  std::condition_variable gate_cv;
  bool gated = false;

  std::vector<UnifiedDevice> rows;
  std::atomic<int> wakes{0};
  std::atomic<int> dials{0};
  std::vector<std::shared_ptr<test::ControlPipeEnd>> silent_ends;

 private:
  test::Device& dev_;
  Net& net_;
};

struct Node {
  std::string addr;
  test::Device dev;
  std::shared_ptr<platform::posix::FileStorage> fs;
  std::shared_ptr<ClipboardService> svc;
  std::shared_ptr<Recorder> rec = std::make_shared<Recorder>();
  std::shared_ptr<FakeClipboardSyncContext> ctx;
  std::shared_ptr<test::FakePeers> peers = std::make_shared<test::FakePeers>();
  std::shared_ptr<ClipboardSync> sync;
  std::atomic<int> served{0};
  // Dials push here from the runtime's threads while the test reads it.
  std::mutex accepted_mutex;
  std::vector<std::shared_ptr<test::ControlPipeEnd>> accepted;
  std::vector<std::shared_ptr<test::ControlPipeEnd>> accepted_now() {
    std::lock_guard lock(accepted_mutex);
    return accepted;
  }
};

asio::awaitable<Result<ControlTransportHandle>> FakeClipboardSyncContext::dial(PeerAddr addr) {
  ++dials;
  const std::string text = paths::socket_addr_text(addr);
  if (net_.silent.contains(text)) {
    auto [mine, theirs] = test::make_control_pipe(co_await asio::this_coro::executor);
    silent_ends.push_back(theirs);
    co_return ControlTransportHandle(mine);
  }
  auto it = net_.by_addr.find(text);
  if (it == net_.by_addr.end()) co_return fail(ErrorKind::Transport, "connection refused");
  Node* peer = it->second;
  auto [mine, theirs] = test::make_control_pipe(co_await asio::this_coro::executor);
  {
    std::lock_guard lock(peer->accepted_mutex);
    peer->accepted.push_back(theirs);
  }
  // As the receiver drops a connection once its handler ends.
  auto serve = [](Node* n, ControlTransportHandle t, std::weak_ptr<test::ControlPipeEnd> dialler) -> asio::awaitable<void> {
    auto first = co_await recv_boxed(t);
    if (first && first->get_if<control::ClipboardHello>()) (void)co_await n->sync->serve_connection(t);
    if (auto d = dialler.lock()) d->close_incoming();
    ++n->served;
  };
  net_.runtime->spawn(serve(peer, theirs, mine)).detach();
  co_return ControlTransportHandle(mine);
}

// The receiver of a same-account send as the receive sink drives a clip's
// files: a partial file with progress, moved to its staged name, completed.
Status FakeClipboardSyncContext::send_clip_files(const std::string& device_id, std::vector<sessions::OutgoingFile> files) {
  ++entered;
  struct Left {
    std::atomic<int>& n;
    ~Left() { ++n; }
  } on_exit{left};
  {
    std::unique_lock l(gate_mutex);
    gate_cv.wait(l, [&] { return !gated; });
  }
  ++sends;
  Node* peer = nullptr;
  for (auto& [_, n] : net_.by_addr)
    if (n->dev.device_id() == device_id) peer = n;
  if (!peer) return fail(ErrorKind::Transport, "no such device");
  for (const auto& f : files) {
    {
      std::lock_guard l(sent_mutex);
      sent.push_back(f.desc);
    }
    const auto id = encoding::to_hex(f.desc.file_id);
    if (!peer->svc->sink_claims(id)) return fail(ErrorKind::Protocol, "unclaimed file");
    auto dest = peer->svc->staged_path(id, f.desc.file_name);
    if (!dest) return fail(ErrorKind::Io, "no staged path");
    const auto partial = peer->dev.data_dir / (id + ".part");
    std::ifstream in(f.path, std::ios::binary);
    std::ofstream out(partial, std::ios::binary);
    std::vector<char> chunk(1 << 20);
    std::uint64_t written = 0;
    while (in.read(chunk.data(), static_cast<std::streamsize>(chunk.size())) || in.gcount() > 0) {
      out.write(chunk.data(), in.gcount());
      out.flush();
      written += static_cast<std::uint64_t>(in.gcount());
      peer->svc->sink_progress(id, partial, written);
    }
    out.close();
    std::filesystem::rename(partial, *dest);
    peer->svc->sink_complete(id, *dest);
  }
  return {};
}

class ClipboardSyncTest : public ::testing::Test {
 protected:
  test::TempDir dir;
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  Net net;
  std::vector<std::unique_ptr<Node>> nodes;

  void SetUp() override { net.runtime = *SafeRuntime::build(RuntimeOptions{.clock = clock}); }
  // Every handler ends (its peer hung up) before the nodes go.
  void TearDown() override {
    for (auto& n : nodes) {
      {
        std::lock_guard l(n->ctx->gate_mutex);
        n->ctx->gated = false;
      }
      n->ctx->gate_cv.notify_all();
      EXPECT_TRUE(test::eventually([&] { return n->ctx->entered.load() == n->ctx->left.load(); }, std::chrono::seconds(60)));
    }
    for (auto& n : nodes)
      for (auto& end : n->accepted_now()) end->close_incoming();
    for (auto& n : nodes)
      EXPECT_TRUE(test::eventually([&] { return n->served.load() == static_cast<int>(n->accepted_now().size()); }));
  }

  Node& add(std::string name, std::string addr) {
    auto n = std::make_unique<Node>();
    n->addr = std::move(addr);
    n->dev = test::Device::open(dir / name / "data", dir / name / "config", clock);
    n->dev.join(test::seed_of(0x42), name);
    n->fs = std::make_shared<platform::posix::FileStorage>(n->dev.data_dir);
    n->svc = std::make_shared<ClipboardService>(true, clock, n->fs);
    n->svc->set_listener(n->rec);
    n->ctx = std::make_shared<FakeClipboardSyncContext>(n->dev, net);
    n->sync = std::make_shared<ClipboardSync>(ClipboardSyncParts{n->svc, n->ctx, n->peers, net.runtime, clock, n->fs});
    n->sync->start();
    net.by_addr[n->addr] = n.get();
    nodes.push_back(std::move(n));
    return *nodes.back();
  }
  // Every node sees every other as a same-account row, with its LAN address when `lan`.
  void know_each_other(bool lan = true) {
    for (auto& a : nodes) {
      a->ctx->rows.clear();
      a->peers->siblings.clear();
      for (auto& b : nodes) {
        if (a == b) continue;
        UnifiedDevice row;
        row.key = b->dev.device_id();
        row.device_id = b->dev.device_id();
        row.same_account = true;
        if (lan) row.lan_control_addr = b->addr;
        a->ctx->rows.push_back(row);
        a->peers->siblings.push_back(b->dev.device_id());
      }
    }
  }
  void advance(std::int64_t ms) { clock->advance(std::chrono::milliseconds(ms)); }
};

TEST_F(ClipboardSyncTest, ATextReachesTheSiblingAndIsNotPublishedBack) {
  Node& a = add("a", "10.0.0.1:53318");
  Node& b = add("b", "10.0.0.2:53318");
  know_each_other();
  ASSERT_TRUE(a.sync->publish_text("hello"));
  ASSERT_TRUE(test::eventually([&] { return b.svc->history_json().size() == 1; }));
  const auto row = b.svc->history_json()[0];
  EXPECT_EQ(row["origin_device"], a.dev.device_id());
  EXPECT_EQ(row["origin_local"], false);
  EXPECT_EQ(b.svc->applied_clips(), 1u);
  EXPECT_EQ(a.ctx->wakes.load(), 0);
  // B's clipboard now holds the text: copying it there is an echo.
  advance(1'000);
  ASSERT_TRUE(b.sync->publish_text("hello"));
  EXPECT_EQ(b.ctx->dials.load(), 0);
  EXPECT_EQ(a.svc->applied_clips(), 0u);
}

TEST_F(ClipboardSyncTest, TextLimitsAndTheLineCap) {
  Node& a = add("a", "10.0.0.1:53318");
  Node& b = add("b", "10.0.0.2:53318");
  know_each_other();
  ASSERT_TRUE(a.sync->publish_text(std::string(65'536, 'x')));
  ASSERT_TRUE(test::eventually([&] { return b.svc->applied_clips() == 1; }));
  advance(1'000);
  auto big = a.sync->publish_text(std::string(65'537, 'y'));
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().message(), "clipboard payload is 65537 bytes, over the 65536-byte limit");
  ASSERT_EQ(a.rec->failed().size(), 1u);
  EXPECT_EQ(a.rec->failed()[0].error.rfind("clip-publish-failed: ", 0), 0u);
  EXPECT_FALSE(a.svc->last_local());

  // Quotes and control characters grow a text within the limit past the
  // channel's cap on the wire: refused before it is recorded as shared,
  // and the listener hears why.
  for (const char c : {'"', '\x01'}) {
    advance(1'000);
    auto grown = a.sync->publish_text(std::string(65'536, c));
    ASSERT_FALSE(grown) << int(c);
    EXPECT_EQ(grown.error().message().rfind("clipboard payload is ", 0), 0u) << grown.error().message();
    EXPECT_NE(grown.error().message().find("over the 262144-byte limit"), std::string::npos) << grown.error().message();
  }
  EXPECT_EQ(a.rec->failed().size(), 3u);
  EXPECT_EQ(a.svc->history_json().size(), 1u);
  EXPECT_EQ(a.ctx->wakes.load(), 0);
  // Well under the cap, the same text of quotes goes.
  advance(1'000);
  ASSERT_TRUE(a.sync->publish_text(std::string(40'000, '"')));
  ASSERT_TRUE(test::eventually([&] { return b.svc->applied_clips() == 2; }));
}

TEST_F(ClipboardSyncTest, TheNewestCopyOfABurstIsPublishedWhenTheWindowEnds) {
  Node& a = add("a", "10.0.0.1:53318");
  Node& b = add("b", "10.0.0.2:53318");
  know_each_other();
  ASSERT_TRUE(a.sync->publish_text("one"));
  ASSERT_TRUE(test::eventually([&] { return b.svc->applied_clips() == 1; }));
  // Copies 10 ms apart within 150 ms of the publication are held; only the
  // newest goes, once the window ends.
  for (int i = 0; i < 5; ++i) {
    advance(10);
    ASSERT_TRUE(a.sync->publish_text("burst-" + std::to_string(i)));
  }
  EXPECT_EQ(a.svc->history_json().size(), 1u);
  advance(99);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(a.svc->history_json().size(), 1u);
  advance(1);
  ASSERT_TRUE(test::eventually([&] { return b.svc->applied_clips() == 2; }));
  EXPECT_EQ(b.svc->history_json()[0]["preview"], "burst-4");
  EXPECT_EQ(a.svc->history_json().size(), 2u);
  // It went as a copy: the same text again is a repeat.
  advance(1'000);
  ASSERT_TRUE(a.sync->publish_text("burst-4"));
  EXPECT_EQ(a.svc->history_json().size(), 2u);

  // The window's end takes the held copy out, and a newer copy is made
  // before the held one gets back to the debounce: the newer one is the
  // last published, the held one never goes.
  advance(1'000);
  ASSERT_TRUE(a.sync->publish_text("three"));
  advance(10);
  ASSERT_TRUE(a.sync->publish_text("held"));
  int before = 0;
  {
    std::lock_guard l(a.ctx->held_mutex);
    a.ctx->hold_window_end = true;
    before = a.ctx->held_waiting;
  }
  advance(140);
  {
    std::unique_lock l(a.ctx->held_mutex);
    ASSERT_TRUE(a.ctx->held_cv.wait_for(l, std::chrono::seconds(30), [&] { return a.ctx->held_waiting == before + 1; }));
  }
  ASSERT_TRUE(a.sync->publish_text("newest"));
  {
    std::lock_guard l(a.ctx->held_mutex);
    a.ctx->hold_window_end = false;
  }
  a.ctx->held_cv.notify_all();
  ASSERT_TRUE(test::eventually([&] { return b.svc->history_json()[0]["preview"] == "newest"; }));
  for (int i = 0; i < 3; ++i) {
    advance(1'000);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(b.svc->history_json()[0]["preview"], "newest");
  EXPECT_EQ(a.svc->history_json()[0]["preview"], "newest");
  for (const auto& row : a.svc->history_json()) EXPECT_NE(row["preview"], "held");

  // Turning sharing off drops a held copy.
  ASSERT_TRUE(a.sync->publish_text("two"));
  advance(10);
  ASSERT_TRUE(a.sync->publish_text("dropped"));
  ASSERT_TRUE(a.sync->set_enabled(false));
  ASSERT_TRUE(a.sync->set_enabled(true));
  advance(1'000);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_TRUE(a.svc->history_json().empty());
  for (const auto& row : b.svc->history_json()) EXPECT_NE(row["preview"], "dropped");
}

TEST_F(ClipboardSyncTest, TheWakeGoesOutOnlyWhenASiblingWasMissed) {
  Node& a = add("a", "10.0.0.1:53318");
  Node& b = add("b", "10.0.0.2:53318");
  Node& c = add("c", "10.0.0.3:53318");
  know_each_other();
  ASSERT_TRUE(a.sync->publish_text("all"));
  ASSERT_TRUE(test::eventually([&] { return b.svc->applied_clips() == 1 && c.svc->applied_clips() == 1; }));
  EXPECT_EQ(a.ctx->wakes.load(), 0);
  // C loses its LAN address: one wake for the account.
  a.ctx->rows.pop_back();
  advance(1'000);
  ASSERT_TRUE(a.sync->publish_text("some"));
  EXPECT_EQ(a.ctx->wakes.load(), 1);
  // No sibling with a LAN address at all.
  a.ctx->rows.clear();
  advance(1'000);
  ASSERT_TRUE(a.sync->publish_text("none"));
  EXPECT_EQ(a.ctx->wakes.load(), 2);
}

TEST_F(ClipboardSyncTest, ARevokedDeviceGetsNoSessionAck) {
  Node& a = add("a", "10.0.0.1:53318");
  Node& b = add("b", "10.0.0.2:53318");
  know_each_other();
  b.peers->revoked_ids.insert(a.dev.device_id());
  ASSERT_TRUE(a.sync->publish_text("hello"));
  ASSERT_TRUE(test::eventually([&] { return b.served.load() == 1; }));
  EXPECT_EQ(b.svc->applied_clips(), 0u);
  ASSERT_EQ(b.accepted_now().size(), 1u);
  for (const auto& line : b.accepted_now()[0]->sent_lines()) EXPECT_EQ(line.find("session-ack"), std::string::npos) << line;
  EXPECT_EQ(a.ctx->wakes.load(), 1);
}

TEST_F(ClipboardSyncTest, AnUpdateNamingAThirdOriginIsDroppedAndTheWireStays) {
  Node& a = add("a", "10.0.0.1:53318");
  Node& b = add("b", "10.0.0.2:53318");
  know_each_other();
  const std::string third(64, 'c');
  auto status = a.sync->with_wire(b.dev.device_id(), b.addr, [&](ClipWire& wire) -> asio::awaitable<Status> {
    auto forged = *clipboard::ClipRecord::new_text(third, "forged", clock->unix_now_ms());
    auto m = update_message(wire.session_key, forged);
    if (auto sent = co_await send_boxed(wire.transport, std::move(*m)); !sent) co_return sent;
    // Sealed under another key: fails to open, the wire stays.
    std::array<std::uint8_t, 32> other{9};
    auto own = *clipboard::ClipRecord::new_text(a.dev.device_id(), "bad seal", clock->unix_now_ms());
    crypto::SecretKey32 wrong(other);
    if (auto sent = co_await send_boxed(wire.transport, std::move(*update_message(wrong, own))); !sent) co_return sent;
    auto good = *clipboard::ClipRecord::new_text(a.dev.device_id(), "genuine", clock->unix_now_ms());
    co_return co_await send_boxed(wire.transport, std::move(*update_message(wire.session_key, good)));
  });
  ASSERT_TRUE(status) << status.error().display();
  ASSERT_TRUE(test::eventually([&] { return b.svc->applied_clips() == 1; }));
  EXPECT_EQ(b.svc->history_json()[0]["preview"], "genuine");
}

TEST_F(ClipboardSyncTest, APullIsAnsweredWithTheLatestClipUnderThePullReplyLabel) {
  Node& a = add("a", "10.0.0.1:53318");
  Node& b = add("b", "10.0.0.2:53318");
  know_each_other();
  ASSERT_TRUE(b.sync->publish_text("b's text"));
  std::optional<clipboard::PullAnswer> answer;
  auto status = a.sync->with_wire(b.dev.device_id(), b.addr, [&](ClipWire& wire) -> asio::awaitable<Status> {
    auto sealed = *clipboard::seal(wire.session_key.span(), clipboard::label_aad(clipboard::kPullLabel, a.dev.device_id()), {});
    if (auto sent = co_await send_boxed(wire.transport, ControlMessage(control::ClipboardPull{sealed.nonce, sealed.sealed}));
        !sent)
      co_return sent;
    auto got = co_await recv_boxed(wire.transport);
    if (!got) co_return fail(got.error());
    auto* reply = got->get_if<control::ClipboardPullReply>();
    if (!reply) co_return fail(ErrorKind::Protocol, "no pull reply");
    auto body = clipboard::open_body(wire.session_key.span(), reply->nonce, reply->sealed,
                                     clipboard::label_aad(clipboard::kPullReplyLabel, a.dev.device_id()));
    if (!body) co_return fail(PnError::from_clipboard(body.error()));
    auto read = clipboard::read_pull_answer(std::string(body->begin(), body->end()));
    if (!read) co_return fail(PnError::from_clipboard(read.error()));
    answer = *read;
    co_return Status{};
  });
  ASSERT_TRUE(status) << status.error().display();
  ASSERT_TRUE(answer && answer->clip);
  EXPECT_EQ(answer->clip->text, "b's text");
  EXPECT_EQ(answer->clip->origin_device, b.dev.device_id());
}

TEST_F(ClipboardSyncTest, AWireThatNeverCompletesTheKeyExchangeFailsAfterFiveSeconds) {
  Node& a = add("a", "10.0.0.1:53318");
  net.silent.insert("10.0.0.9:53318");
  Status r;
  std::thread dialler([&] {
    r = a.sync->with_wire(std::string(64, 'e'), "10.0.0.9:53318",
                          [](ClipWire&) -> asio::awaitable<Status> { co_return Status{}; });
  });
  clock->wait_for_sleepers(2);  // the opening's limit and the first hello's wait
  advance(4'999);
  advance(1);
  dialler.join();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "clipboard: peer at 10.0.0.9:53318 did not complete the KEX in time");
  EXPECT_EQ(r.error().kind(), ErrorKind::Transport);
}

TEST_F(ClipboardSyncTest, ADeviceThatAppearsAfterTheCopyIsBackFilledOncePerWindow) {
  Node& a = add("a", "10.0.0.1:53318");
  Node& b = add("b", "10.0.0.2:53318");
  know_each_other(false);  // B has no LAN address yet
  ASSERT_TRUE(a.sync->publish_text("copied while b was away"));
  EXPECT_EQ(a.ctx->wakes.load(), 1);
  a.sync->on_sighted(b.dev.device_id());  // still without an address: nothing armed
  EXPECT_EQ(a.ctx->dials.load(), 0);
  know_each_other(true);
  a.sync->on_sighted(b.dev.device_id());
  ASSERT_TRUE(test::eventually([&] { return b.svc->applied_clips() == 1; }));
  EXPECT_EQ(b.svc->history_json()[0]["preview"], "copied while b was away");
  a.sync->on_sighted(b.dev.device_id());  // the same window: debounced
  EXPECT_EQ(a.ctx->dials.load(), 1);
  a.sync->on_lost(b.dev.device_id());
  a.sync->on_sighted(b.dev.device_id());  // a new window pushes again (B refuses it as not newer)
  ASSERT_TRUE(test::eventually([&] { return a.ctx->dials.load() == 2; }));
  // Sharing switched off forgets whom a back-fill reached.
  EXPECT_EQ(a.sync->backfilled_devices(), 1u);
  ASSERT_TRUE(a.sync->set_enabled(false));
  EXPECT_EQ(a.sync->backfilled_devices(), 0u);
}

TEST_F(ClipboardSyncTest, ABackFillStopsOnceANewerClipIsCurrent) {
  Node& a = add("a", "10.0.0.1:53318");
  know_each_other();
  UnifiedDevice ghost;
  ghost.key = std::string(64, 'd');
  ghost.device_id = ghost.key;
  ghost.same_account = true;
  ghost.lan_control_addr = "10.0.0.7:53318";  // nobody answers there
  a.ctx->rows = {ghost};
  ASSERT_TRUE(a.sync->publish_text("first"));
  const int after_publish = a.ctx->dials.load();
  a.sync->on_sighted(ghost.key);
  ASSERT_TRUE(test::eventually([&] { return a.ctx->dials.load() == after_publish + 1; }));
  clock->wait_for_sleepers(1);  // the pause after the first attempt
  advance(200);
  ASSERT_TRUE(a.sync->publish_text("second"));  // a newer copy
  const int after_second = a.ctx->dials.load();
  advance(1'000);
  // The pause ends and the back-fill stops without another attempt.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(a.ctx->dials.load(), after_second);
}

std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void put(const std::filesystem::path& p, const std::string& bytes) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << bytes;
}

template <class T>
std::vector<T> events_of(Recorder& r) {
  std::lock_guard l(r.mutex);
  std::vector<T> out;
  for (auto& e : r.events)
    if (auto* t = std::get_if<T>(&e)) out.push_back(*t);
  return out;
}

constexpr auto kLong = std::chrono::seconds(60);

TEST_F(ClipboardSyncTest, ACopiedFolderAndFileAreFetchedOnceStagedAndReadByteEqual) {
  Node& a = add("a", "10.0.0.1:53318");
  Node& b = add("b", "10.0.0.2:53318");
  know_each_other();
  const auto src = dir / "src";
  std::string big(3 * 1024 * 1024 + 17, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7 + i / 4096);
  put(src / "docs" / "a.txt", "alpha");
  put(src / "docs" / "b.txt", "beta!");
  put(src / "docs" / "sub" / "c.txt", "gamma in a sub folder");
  put(src / "lone.bin", big);
  auto id = a.sync->publish_files({src / "docs", src / "lone.bin"});
  ASSERT_TRUE(id) << id.error().display();
  ASSERT_EQ(id->size(), 32u);
  ASSERT_TRUE(test::eventually([&] { return !events_of<clipboard::event::FilesPending>(*b.rec).empty(); }, kLong));
  EXPECT_EQ(events_of<clipboard::event::FilesPending>(*b.rec)[0].files.size(), 4u);
  const auto row = b.svc->history_json()[0];
  EXPECT_EQ(row["kind"], "files");
  EXPECT_EQ(row["file_count"], 4);
  EXPECT_EQ(row["preview"], "a.txt, b.txt, c.txt, lone.bin");

  // The first fetch is out while its serve waits: a second sends nothing.
  {
    std::lock_guard l(a.ctx->gate_mutex);
    a.ctx->gated = true;
  }
  ASSERT_TRUE(b.sync->fetch(*id));
  advance(10);
  ASSERT_TRUE(b.sync->fetch(*id));
  EXPECT_EQ(b.ctx->dials.load(), 1);
  // A reader waits for bytes that have not come yet.
  std::string read_big;
  std::thread reader([&] {
    std::vector<std::uint8_t> buf(256 * 1024);
    std::uint64_t off = 0;
    while (true) {
      auto got = b.svc->streams().read_at(*b.fs, *id, "lone.bin", off, buf);
      if (!got || *got == 0) break;
      read_big.append(reinterpret_cast<char*>(buf.data()), *got);
      off += *got;
    }
  });
  {
    std::lock_guard l(a.ctx->gate_mutex);
    a.ctx->gated = false;
  }
  a.ctx->gate_cv.notify_all();
  reader.join();
  EXPECT_EQ(read_big.size(), big.size());
  EXPECT_TRUE(read_big == big);
  ASSERT_TRUE(test::eventually([&] { return !events_of<clipboard::event::FilesReady>(*b.rec).empty(); }, kLong));
  const auto ready = events_of<clipboard::event::FilesReady>(*b.rec)[0];
  const auto staged = *clipboard::staging::clip_dir(*b.fs, *id);
  ASSERT_EQ(ready.paths, (std::vector<std::filesystem::path>{staged / "docs", staged / "lone.bin"}));
  EXPECT_EQ(slurp(staged / "docs" / "sub" / "c.txt"), "gamma in a sub folder");
  EXPECT_EQ(slurp(staged / "docs" / "a.txt"), "alpha");
  EXPECT_TRUE(slurp(staged / "lone.bin") == big);
  // The served descriptors carry their hashes; one serve in all.
  EXPECT_EQ(a.ctx->sends.load(), 1);
  for (const auto& f : a.ctx->sent) EXPECT_FALSE(f.block_hashes.empty()) << f.file_name;
  // Staged already: a fetch touches no network.
  ASSERT_TRUE(b.sync->fetch(*id));
  EXPECT_EQ(b.ctx->dials.load(), 1);
  EXPECT_EQ(a.ctx->sends.load(), 1);
  // Copied again on B, the staged clip is an echo of A's.
  advance(1'000);
  auto again = b.sync->publish_files(ready.paths);
  ASSERT_TRUE(again) << again.error().display();
  EXPECT_EQ(*again, "");
}

TEST_F(ClipboardSyncTest, AFileEditedInPlaceAndCopiedAgainIsPublishedAgain) {
  Node& a = add("a", "10.0.0.1:53318");
  Node& b = add("b", "10.0.0.2:53318");
  know_each_other();
  const auto note = dir / "src" / "note.txt";
  put(note, "first-1");
  auto first = a.sync->publish_files({note});
  ASSERT_TRUE(first && !first->empty());
  ASSERT_TRUE(test::eventually([&] { return events_of<clipboard::event::FilesPending>(*b.rec).size() == 1; }, kLong));
  // Copied again unchanged: a repeat.
  advance(1'000);
  auto same = a.sync->publish_files({note});
  ASSERT_TRUE(same);
  EXPECT_EQ(*same, "");
  // The same name and size with other bytes, written a second later.
  advance(1'000);
  const auto before = std::filesystem::last_write_time(note);
  put(note, "secnd-1");
  std::filesystem::last_write_time(note, before + std::chrono::seconds(1));
  auto edited = a.sync->publish_files({note});
  ASSERT_TRUE(edited);
  ASSERT_FALSE(edited->empty());
  EXPECT_NE(*edited, *first);
  ASSERT_TRUE(test::eventually([&] { return events_of<clipboard::event::FilesPending>(*b.rec).size() == 2; }, kLong));
}

TEST_F(ClipboardSyncTest, AServeWaitingForItsManifestDoesNotKeepTheSyncAlive) {
  Node& a = add("a", "10.0.0.1:53318");
  Node& b = add("b", "10.0.0.2:53318");
  know_each_other();
  put(dir / "src" / "f.txt", "file");
  auto id = a.sync->publish_files({dir / "src" / "f.txt"});
  ASSERT_TRUE(id && !id->empty());
  ASSERT_TRUE(test::eventually([&] { return !events_of<clipboard::event::FilesPending>(*b.rec).empty(); }, kLong));
  // As while a large clip is hashed: no files to send yet.
  a.sync->served().publish(*id, std::nullopt);
  ASSERT_TRUE(b.sync->fetch(*id));
  ASSERT_TRUE(test::eventually([&] {
    auto e = a.sync->served().get(*id);
    return e && e->holds == 1;
  }));
  // The wire from B ends, and with it A's handler of it.
  for (auto& end : a.accepted) end->close_incoming();
  ASSERT_TRUE(test::eventually([&] { return a.served.load() == static_cast<int>(a.accepted.size()); }));
  std::weak_ptr<ClipboardSync> weak = a.sync;
  a.sync.reset();
  EXPECT_TRUE(weak.expired());
  // The serve gives up its wait on its own.
  advance(clipboard::kManifestWaitMs + 1);
}

// The device that copied a clip serves only what it copied last: once it
// copied something after, a fetch of the older clip fails at once, with no
// dial and no reader left waiting. The clip it copied last is fetched.
TEST_F(ClipboardSyncTest, AClipItsDeviceCopiedSomethingAfterIsGoneAtOnce) {
  Node& a = add("a", "10.0.0.1:53318");
  Node& b = add("b", "10.0.0.2:53318");
  know_each_other();
  put(dir / "src" / "old.txt", "older");
  put(dir / "src" / "new.txt", "newer");
  auto older = a.sync->publish_files({dir / "src" / "old.txt"});
  ASSERT_TRUE(older) << older.error().display();
  ASSERT_TRUE(test::eventually([&] { return events_of<clipboard::event::FilesPending>(*b.rec).size() == 1; }, kLong));
  advance(1'000);
  auto newer = a.sync->publish_files({dir / "src" / "new.txt"});
  ASSERT_TRUE(newer) << newer.error().display();
  ASSERT_TRUE(test::eventually([&] { return events_of<clipboard::event::FilesPending>(*b.rec).size() == 2; }, kLong));
  const int dials = b.ctx->dials.load();
  auto gone = b.sync->fetch(*older);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().kind(), ErrorKind::Io);
  EXPECT_EQ(gone.error().message(), "clipboard clip is gone: the device that copied it has copied something since");
  EXPECT_EQ(b.ctx->dials.load(), dials);
  ASSERT_TRUE(b.sync->fetch(*newer));
  ASSERT_TRUE(test::eventually([&] { return !events_of<clipboard::event::FilesReady>(*b.rec).empty(); }, kLong));
  // A text copied after counts as well.
  advance(1'000);
  ASSERT_TRUE(a.sync->publish_text("after the files"));
  ASSERT_TRUE(test::eventually([&] { return b.svc->history_json().size() == 3; }, kLong));
  // Its staged copy gone (B's own sweep may take it first), the clip is asked for again and is gone too.
  std::error_code ec;
  std::filesystem::remove_all(*clipboard::staging::clip_dir(*b.fs, *newer), ec);
  EXPECT_FALSE(b.sync->fetch(*newer));
}

TEST_F(ClipboardSyncTest, ALargeClipIsAnnouncedAtOnceAndServedOnceHashed) {
  Node& a = add("a", "10.0.0.1:53318");
  Node& b = add("b", "10.0.0.2:53318");
  know_each_other();
  const auto big = dir / "src" / "big.bin";
  put(big, "head");
  std::filesystem::resize_file(big, clipboard::copied::kSmallClipBytes + 1);
  auto id = a.sync->publish_files({big});
  ASSERT_TRUE(id) << id.error().display();
  ASSERT_TRUE(test::eventually([&] { return !events_of<clipboard::event::FilesPending>(*b.rec).empty(); }, kLong));
  const auto announced = events_of<clipboard::event::FilesPending>(*b.rec)[0].files;
  ASSERT_EQ(announced.size(), 1u);
  EXPECT_EQ(announced[0].sha256, Hash32{});
  // Before its first byte a read of a file whose hash is not known may wait 30 minutes.
  EXPECT_EQ(b.svc->read_deadline_ms(*id), clipboard::kUnhashedFetchDeadlineMs);
  ASSERT_TRUE(b.sync->fetch(*id));
  ASSERT_TRUE(test::eventually([&] { return !events_of<clipboard::event::FilesReady>(*b.rec).empty(); }, kLong));
  ASSERT_EQ(a.ctx->sent.size(), 1u);
  EXPECT_NE(a.ctx->sent[0].sha256, Hash32{});
  EXPECT_EQ(a.ctx->sent[0].file_id, announced[0].file_id);
  EXPECT_EQ(std::filesystem::file_size(events_of<clipboard::event::FilesReady>(*b.rec)[0].paths[0]),
            clipboard::copied::kSmallClipBytes + 1);
}

TEST_F(ClipboardSyncTest, AFileThatChangesBeforeItsHashWithdrawsTheLargeClip) {
  Node& a = add("a", "10.0.0.1:53318");
  add("b", "10.0.0.2:53318");
  know_each_other();
  // A folder whose first file is large and whose second changes: the
  // background hash reaches the second only after the first.
  const auto src = dir / "src" / "grows";
  put(src / "a.bin", "x");
  std::filesystem::resize_file(src / "a.bin", 4 * clipboard::copied::kSmallClipBytes);
  put(src / "b.bin", "short");
  auto id = a.sync->publish_files({src});
  ASSERT_TRUE(id) << id.error().display();
  put(src / "b.bin", "longer now");
  // The withdrawal comes first, then the stand-down that tells the listener.
  ASSERT_TRUE(test::eventually([&] { return !a.rec->failed().empty(); }, kLong));
  EXPECT_FALSE(a.sync->served().serves(*id));
  const auto failed = a.rec->failed();
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_NE(failed[0].error.find("clip-publish-failed: "), std::string::npos);
  EXPECT_NE(failed[0].error.find("changed size between the copy (5) and the hash (10)"), std::string::npos) << failed[0].error;
  EXPECT_FALSE(a.svc->last_local());
}

TEST_F(ClipboardSyncTest, FetchDecisionsUnknownAgedUnreachableAndBackOff) {
  Node& a = add("a", "10.0.0.1:53318");
  Node& b = add("b", "10.0.0.2:53318");
  know_each_other();
  put(dir / "src" / "f.txt", "file");
  auto id = a.sync->publish_files({dir / "src" / "f.txt"});
  ASSERT_TRUE(id);
  ASSERT_TRUE(test::eventually([&] { return !events_of<clipboard::event::FilesPending>(*b.rec).empty(); }, kLong));
  auto unknown = b.sync->fetch(std::string(32, 'e'));
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message(), "no pending clipboard clip " + std::string(32, 'e'));

  // A's row loses its LAN address: the fetch fails, the reader hears it.
  b.ctx->rows.clear();
  auto failed_fetch = [&] {
    auto r = b.sync->fetch(*id);
    EXPECT_FALSE(r);
    if (!r) EXPECT_EQ(r.error().message(), "peer has no LAN path; clipboard never transits the server");
  };
  auto unreachable = [&] {
    int n = 0;
    for (const auto& f : b.rec->failed()) n += f.error == "clip-source-unreachable";
    return n;
  };
  failed_fetch();
  EXPECT_EQ(unreachable(), 1);
  failed_fetch();  // one failure: retried at once
  EXPECT_EQ(unreachable(), 2);
  advance(4'999);
  EXPECT_TRUE(b.sync->fetch(*id));  // two failures: backing off
  EXPECT_EQ(unreachable(), 2);
  advance(1);
  failed_fetch();
  EXPECT_EQ(unreachable(), 3);
  EXPECT_EQ(b.ctx->dials.load(), 0);

  // Seven days old exactly: still fetched; a millisecond more: dropped.
  know_each_other();
  const std::int64_t age = clock->unix_now_ms() - b.svc->with_state([&](clipboard::ClipboardState& s) {
    return s.find_clip(*id)->ts_ms;
  });
  advance(kClipMaxAgeMs - age);
  {
    std::lock_guard l(a.ctx->gate_mutex);
    a.ctx->gated = true;  // the serve waits, the clip stays pending
  }
  EXPECT_TRUE(b.sync->fetch(*id));
  advance(1);
  auto aged = b.sync->fetch(*id);
  ASSERT_FALSE(aged);
  EXPECT_EQ(aged.error().message(), "no pending clipboard clip " + *id);
  // The serve of the fetch that went out ends: B no longer wants the files.
  {
    std::lock_guard l(a.ctx->gate_mutex);
    a.ctx->gated = false;
  }
  a.ctx->gate_cv.notify_all();
  EXPECT_TRUE(test::eventually([&] { return a.ctx->left.load() == 1; }, kLong));
}

TEST_F(ClipboardSyncTest, AFetchOfAClipNotServedOrFromAPeerWithoutAnAddressServesNothing) {
  Node& a = add("a", "10.0.0.1:53318");
  Node& b = add("b", "10.0.0.2:53318");
  know_each_other();
  put(dir / "src" / "f.txt", "file");
  auto id = a.sync->publish_files({dir / "src" / "f.txt"});
  ASSERT_TRUE(id);
  // The fetch, then a pull: its answer on the same wire says the fetch was handled.
  auto ask = [&](const std::string& clip) {
    return b.sync->with_wire(a.dev.device_id(), a.addr, [&, clip](ClipWire& wire) -> asio::awaitable<Status> {
      auto m = fetch_message(wire.session_key, clip, b.dev.device_id());
      if (auto sent = co_await send_boxed(wire.transport, std::move(*m)); !sent) co_return sent;
      auto sealed = *clipboard::seal(wire.session_key.span(), clipboard::label_aad(clipboard::kPullLabel, b.dev.device_id()), {});
      if (auto sent = co_await send_boxed(wire.transport, ControlMessage(control::ClipboardPull{sealed.nonce, sealed.sealed}));
          !sent)
        co_return sent;
      auto got = co_await recv_boxed(wire.transport);
      if (!got) co_return fail(got.error());
      if (!got->get_if<control::ClipboardPullReply>()) co_return fail(ErrorKind::Protocol, "no pull reply");
      co_return Status{};
    });
  };
  ASSERT_TRUE(ask(std::string(32, 'f')));
  // A does not know B's address: the hold is taken and given back.
  a.ctx->rows.clear();
  ASSERT_TRUE(ask(*id));
  EXPECT_EQ(a.ctx->entered.load(), 0);
  auto entry = a.sync->served().get(*id);
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->holds, 0u);
}

TEST(ClipboardLanHint, APeersOwnConnectionReArmsItsRowsAddressOnlyWhereItShould) {
  auto row = [](bool paired, bool on_lan, std::optional<std::string> addr) {
    UnifiedDevice r;
    r.paired = paired;
    r.on_lan = on_lan;
    r.lan_control_addr = std::move(addr);
    return r;
  };
  auto ip = [](const char* text) { return boost::asio::ip::make_address(text); };
  struct Case {
    const char* name;
    UnifiedDevice row;
    const char* remote;
    std::optional<std::string> expect;
  };
  const Case cases[] = {
      {"paired, away from the LAN, no address", row(true, false, std::nullopt), "192.168.1.7", "192.168.1.7:53318"},
      {"on the LAN: discovery's address stays", row(true, true, "192.168.1.9:53318"), "192.168.1.7", std::nullopt},
      {"a stranger's row", row(false, false, std::nullopt), "192.168.1.7", std::nullopt},
      {"link-local v4", row(true, false, std::nullopt), "169.254.3.4", std::nullopt},
      {"link-local v6", row(true, false, std::nullopt), "fe80::1", std::nullopt},
      {"unique-local v6", row(true, false, std::nullopt), "fd12::1", std::nullopt},
      {"shared address space", row(true, false, std::nullopt), "100.64.0.9", std::nullopt},
      {"the same address already", row(true, false, "192.168.1.7:53318"), "192.168.1.7", std::nullopt},
      {"another address", row(true, false, "192.168.1.9:53318"), "192.168.1.7", "192.168.1.7:53318"},
      {"an address that does not parse", row(true, false, "nonsense"), "192.168.1.7", "192.168.1.7:53318"},
      {"global v6 in brackets", row(true, false, std::nullopt), "2001:db8::1", "[2001:db8::1]:53318"},
  };
  for (const auto& c : cases) EXPECT_EQ(rearmed_lan_addr(c.row, ip(c.remote)), c.expect) << c.name;
  UnifiedDevice own;
  own.same_account = true;
  EXPECT_TRUE(rearmed_lan_addr(own, ip("10.1.2.3")));
  UnifiedDevice friend_row;
  friend_row.friend_account_id = "f";
  EXPECT_TRUE(rearmed_lan_addr(friend_row, ip("10.1.2.3")));
}

}  // namespace
}  // namespace pn::clipboard_sync
