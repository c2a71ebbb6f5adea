// A data path cut at each point of a file, with the second path opened
// while the receiver is still taking in what the first one carried: the
// answer to the committed-offset question can be one block behind, or the
// old body can still hold the file's stream. The send must go on from where
// the receiver really stands, and commit every block exactly once.

#include <gtest/gtest.h>

#include <future>

#include "core/services/sessions/sender/sender_fixture.hpp"
#include "domain/files/file_meta.hpp"
#include "services/sessions/sender/guidance_port.hpp"
#include "services/sessions/sender/transfer.hpp"
#include "support/fill_keys.hpp"
#include "support/temp_dir.hpp"
#include "transfer/block_seal.hpp"

namespace pn::sessions {
namespace {

using namespace std::chrono_literals;
using test::sender::Committed;
using test::sender::ControlPeer;
using test::sender::RecordingSink;
using test::sender::ScriptedRung;
using test::sender::TrackingClock;

// The receiving side both paths lead to. A frame that is "landing" was on
// the wire when its path broke: the receiver commits it just after it
// answered a committed-offset question, as a data plane still reading the
// old connection does.
class SettlingReceiver {
 public:
  explicit SettlingReceiver(FileMeta file) : file_(std::move(file)) {}

  DataStatus accept(std::uint64_t offset, std::size_t frame) {
    std::lock_guard l(m_);
    if (streams_held_ > 0) {
      --streams_held_;
      return std::unexpected(DataEndpointError::http_status(409, "{\"error\":\"stream-in-flight\"}"));
    }
    if (offset != sealed_) return std::unexpected(DataEndpointError::non_boundary(offset));
    commit(frame);
    return {};
  }
  void land_later(std::size_t frame) {
    std::lock_guard l(m_);
    landing_ = frame;
  }
  void hold_stream(int refusals) {
    std::lock_guard l(m_);
    streams_held_ = refusals;
  }
  Committed answer() {
    std::lock_guard l(m_);
    Committed c{std::min<std::uint64_t>(file_.size, accepted_.size() * file_.block_size), sealed_, accepted_.size(),
                accepted_.size() == file_.block_hashes.size()};
    if (landing_) commit(*std::exchange(landing_, std::nullopt));
    return c;
  }
  std::vector<std::uint64_t> accepted() {
    std::lock_guard l(m_);
    return accepted_;
  }

 private:
  void commit(std::size_t frame) {
    accepted_.push_back(sealed_);
    sealed_ += frame;
  }
  FileMeta file_;
  std::mutex m_;
  std::uint64_t sealed_ = 0;
  std::vector<std::uint64_t> accepted_;  // sealed offset of each committed block, in order
  std::optional<std::size_t> landing_;
  int streams_held_ = 0;
};

// One path to the receiver; it breaks at block `cut_at`, whose frame then
// is lost or still lands, and whose body may go on holding the stream for
// `holds` more uploads. Remembers where each of its uploads began.
class ReceiverPath final : public DataEndpoint {
 public:
  ReceiverPath(SettlingReceiver& receiver, std::uint64_t block_size, std::optional<std::uint64_t> cut_at = {},
               bool lands = false, int holds = 0)
      : receiver_(receiver), block_size_(block_size), cut_at_(cut_at), lands_(lands), holds_(holds) {}
  asio::awaitable<DataResult<PrepareUploadResp>> prepare(Id16 sid, SessionKeys64, std::vector<FileMeta> files) override {
    PrepareUploadResp r;
    r.session_id = encoding::to_hex(sid);
    for (const auto& f : files) r.tokens[encoding::to_hex(f.file_id)] = "tok";
    co_return r;
  }
  asio::awaitable<DataStatus> upload(Id16, Id16, std::string, std::uint64_t offset,
                                     std::span<const std::uint8_t> body) override {
    std::lock_guard l(m_);
    offsets_.push_back(offset);
    if (broken_) co_return std::unexpected(DataEndpointError::transport("link down"));
    if (cut_at_ && offset == *cut_at_ * (block_size_ + transfer::kFrameOverhead)) {
      broken_ = true;
      if (lands_) receiver_.land_later(body.size());
      receiver_.hold_stream(holds_);
      co_return std::unexpected(DataEndpointError::transport("link down"));
    }
    co_return receiver_.accept(offset, body.size());
  }
  asio::awaitable<DataStatus> upload_stream(Id16, Id16, std::string, std::uint64_t, std::uint64_t,
                                            ChunkSource&) override {
    co_return std::unexpected(DataEndpointError::transport("no streams here"));
  }
  bool supports_stream() const override { return false; }
  std::string_view path_class() const override { return "lan-direct"; }
  asio::awaitable<void> close() override { co_return; }
  std::vector<std::uint64_t> offsets() {
    std::lock_guard l(m_);
    return offsets_;
  }

 private:
  SettlingReceiver& receiver_;
  std::uint64_t block_size_;
  std::optional<std::uint64_t> cut_at_;
  bool lands_;
  int holds_;
  std::mutex m_;
  bool broken_ = false;
  std::vector<std::uint64_t> offsets_;
};

struct CutCase {
  const char* name;
  std::uint64_t cut_at;                 // block whose upload breaks the first path
  bool lands;                           // that block's frame still reaches the receiver
  int streams_held;                     // refusals while the old body holds the stream
  std::vector<std::uint64_t> second;    // blocks the second path is asked to take, in order
};

TEST(ResumeAfterACut, GoesOnFromWhereTheReceiverReallyStands) {
  constexpr std::uint32_t kBlock = 16;
  constexpr std::uint64_t kWire = kBlock + transfer::kFrameOverhead;
  const std::vector<CutCase> cases = {
      {"before the first block", 0, false, 0, {0, 1, 2, 3}},
      {"mid-block, the cut frame lost", 2, false, 0, {2, 3}},
      // The answer is one block behind: the first try is refused, the next
      // goes on from the block that landed.
      {"at a block boundary, the cut frame still landing", 2, true, 0, {2, 3}},
      {"after the last block, before the verdict", 3, true, 0, {3}},
      {"the old body still holds the stream", 1, false, 1, {1, 1, 2, 3}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    test::sender::write_file(dir / "src", test::sender::pattern(4 * kBlock, 6));
    auto meta = file_meta::describe_file(dir / "src", kBlock);
    ASSERT_TRUE(meta);
    const OutgoingFile file{*meta, false, dir / "src"};
    ASSERT_EQ(file.desc.block_hashes.size(), 4u);

    // Before the runtime, so its threads are gone before the receiver is.
    SettlingReceiver receiver(file.desc);
    auto clock = std::make_shared<TrackingClock>();
    auto rt = SafeRuntime::build(RuntimeOptions{.clock = clock});
    ASSERT_TRUE(rt);
    auto runtime = *rt;
    auto first = std::make_shared<ReceiverPath>(receiver, kBlock, c.cut_at, c.lands, c.streams_held);
    auto second = std::make_shared<ReceiverPath>(receiver, kBlock);
    auto wifi = std::make_shared<ScriptedRung>(kLanePeerWifi, *clock);
    wifi->push(second);
    auto supervisor = std::make_shared<DataSupervisor>(std::vector<std::shared_ptr<DataRung>>{wifi});

    auto [mine, theirs] = test::make_control_pipe(runtime->executor());
    auto peer = std::make_shared<ControlPeer>(theirs, [&receiver](const std::string&, const std::string&) {
      return receiver.answer();
    });
    peer->start(runtime->executor());
    auto sink = std::make_shared<RecordingSink>();
    SenderSessionInit init;
    init.peer_tls_fp = std::string(64, 'a');
    init.control = mine;
    init.uploader = first;
    init.sink = sink;
    init.session_id.fill(0x43);
    init.session_key = test::key_of(5);
    init.supervisor = supervisor;
    init.clock = clock;
    init.runtime = runtime;
    init.guidance = std::make_shared<LocalNegotiations>();
    auto session = std::make_shared<SenderSession>(std::move(init));

    auto done = std::async(std::launch::async, [runtime, file, session] {
      return runtime->block_on(start_transfer({file}, session));
    });
    for (int i = 0; i < c.streams_held; ++i) {
      // The sender waits for the old body to let go before it asks again.
      ASSERT_TRUE(clock->wait_for_deadline(clock->monotonic_ms() + kStreamSettleMs));
      clock->advance(std::chrono::milliseconds{kStreamSettleMs});
    }
    if (done.wait_for(20s) != std::future_status::ready) {
      clock->advance(10min);  // every wait of the transfer ends
      done.wait();
      peer->end()->close_incoming();
      FAIL() << "the transfer did not end";
    }
    auto result = done.get();
    peer->end()->close_incoming();
    ASSERT_TRUE(result) << result.error().display();

    // Every block committed exactly once, in order.
    EXPECT_EQ(receiver.accepted(), (std::vector<std::uint64_t>{0, kWire, 2 * kWire, 3 * kWire}));
    std::vector<std::uint64_t> asked;
    for (auto b : c.second) asked.push_back(b * kWire);
    EXPECT_EQ(second->offsets(), asked);
    EXPECT_EQ(sink->count_of("dropped"), 1u);
    EXPECT_EQ(sink->count_of("completed"), 1u);
    EXPECT_EQ(sink->count_of("failed"), 0u);
  }
}

}  // namespace
}  // namespace pn::sessions
