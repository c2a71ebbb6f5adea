// get_committed_offset from both sides: the sender asks its peer over the
// session's control wire (one 10 s deadline), the receiver reads its own
// receivers; and the lookups and checks before either.
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "core/services/sessions/sender/sender_fixture.hpp"
#include "state/committed_memo.hpp"
#include "state/send_session.hpp"
#include "support/harness.hpp"
#include "support/session_fixture.hpp"

namespace pn::desktop {
namespace {

using test::Harness;

// `with_error_code`: core errors carry one, the shell's own do not.
void committed_offset_expect_error(const Reply& r, std::string_view code, std::string_view message,
                  std::optional<bool> with_error_code = std::nullopt) {
  ASSERT_FALSE(r.ok);
  EXPECT_EQ(r.value["code"], code) << r.value.dump();
  EXPECT_TRUE(r.value["message"].get<std::string>().ends_with(message)) << r.value.dump();
  if (with_error_code) {
    EXPECT_EQ(r.value.at("errorCode").is_string(), *with_error_code) << r.value.dump();
  }
}

std::string args(const std::string& session, const std::string& file) {
  return Json{{"sessionId", session}, {"fileId", file}}.dump();
}

const std::string kFile = std::string(32, 'f');

// A send session in the send table whose control wire ends at `peer`.
struct SendRig {
  pn::test::SessionFixture f;
  Harness h;
  std::shared_ptr<CoreSession> core;
  std::shared_ptr<pn::test::sender::TrackingClock> clock = std::make_shared<pn::test::sender::TrackingClock>();
  std::shared_ptr<pn::test::ControlPipeEnd> wire, peer;  // this device's end, the peer's end
  std::string id;

  SendRig() {
    core = f.open();
    *h.state().session.lock() = core;
    auto [mine, theirs] = pn::test::make_control_pipe(core->runtime().executor());
    wire = mine;
    peer = theirs;
    sessions::SenderSessionInit init;
    init.control = mine;
    init.clock = clock;
    init.session_id.fill(0x5A);
    auto session = std::make_shared<sessions::SenderSession>(std::move(init));
    session->fields().lock()->block_size = 65536;
    id = session->session_id_text();
    auto handle = std::make_shared<sessions::SendSessionHandle>(id, session, std::weak_ptr<sessions::SendSessionRegistry>{},
                                                                std::nullopt, nullptr);
    record = std::make_shared<DesktopSendSession>(handle, memo, std::vector<SendFileEntry>{});
    record->memo = memo;
    h.state().send.lock()->emplace(id, record);
  }
  std::shared_ptr<CommittedMemoListener> memo = std::make_shared<CommittedMemoListener>(nullptr);
  std::shared_ptr<DesktopSendSession> record;
};

TEST(CommittedOffsetCommand, TheSenderAsksItsPeerAndAnswersTheFourMembersInOrder) {
  SendRig rig;
  // The peer answers another file first: that line must not be taken for ours.
  auto asked = std::make_shared<std::string>();
  boost::asio::co_spawn(
      rig.core->runtime().executor(),
      [](std::shared_ptr<pn::test::ControlPipeEnd> end, std::shared_ptr<std::string> asked) -> boost::asio::awaitable<void> {
        auto got = co_await end->recv();
        if (!got) co_return;
        const auto* q = got->get_if<control::ProgressQuery>();
        if (!q) co_return;
        *asked = q->session_id + "/" + q->file_id;
        ControlMessage other(control::Progress{q->session_id, std::string(32, '0'), 1, 1, 1});
        if (!co_await end->send(other)) co_return;
        ControlMessage ours(control::Progress{q->session_id, q->file_id, 131072, 131112, 2});
        (void)co_await end->send(ours);
      }(rig.peer, asked),
      boost::asio::detached);
  auto r = rig.h.call("get_committed_offset", args(rig.id, kFile));
  ASSERT_TRUE(r.ok) << r.value.dump();
  EXPECT_EQ(r.value.dump(),
            R"({"committed_offset":131072,"committed_sealed_offset":131112,"committed_block_index":2,"block_size":65536})");
  EXPECT_EQ(*asked, rig.id + "/" + kFile);
}

TEST(CommittedOffsetCommand, TheSenderGivesUpAtTenSecondsWithoutAnAnswer) {
  SendRig rig;
  const std::int64_t start = rig.clock->monotonic_ms();
  std::promise<Reply> answer;
  auto got = answer.get_future();
  std::thread caller([&] { answer.set_value(rig.h.call("get_committed_offset", args(rig.id, kFile))); });
  // The one deadline is ten seconds from the query.
  ASSERT_TRUE(rig.clock->wait_for_deadline(start + 10'000));
  EXPECT_EQ(got.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
  rig.clock->advance(std::chrono::milliseconds(10'000));
  ASSERT_EQ(got.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  caller.join();
  committed_offset_expect_error(got.get(), "Transport", "timeout waiting committed offset", true);
}

TEST(CommittedOffsetCommand, LookupsAndIdChecksOnBothSides) {
  SendRig rig;
  const std::string upper_incoming = std::string(32, 'C');
  rig.h.state().recv_sessions->lock()->insert(upper_incoming);
  rig.h.state().recv_sessions->lock()->insert("nothex");
  struct Row {
    std::string session, file, code, message;
    bool error_code;
  };
  const Row rows[] = {
      // Neither table: the id exactly as sent, a shell error.
      {"Not-A-Session", kFile, "InvalidArgument", "unknown session_id: Not-A-Session", false},
      // The send table matches byte for byte.
      {std::string(32, 'A'), kFile, "InvalidArgument", "unknown session_id: " + std::string(32, 'A'), false},
      {rig.id, "xyz", "InvalidArgument", "file_id must be 16-byte hex", true},
      {rig.id, std::string(34, 'a'), "InvalidArgument", "file_id must be 16-byte hex", true},
      {"nothex", kFile, "InvalidArgument", "session_id must be 16-byte hex", true},
      {upper_incoming, "", "InvalidArgument", "file_id must be 16-byte hex", true},
      // Announced to the page but held by no running receiver; the id lowercased.
      {upper_incoming, kFile, "InvalidArgument", "no receiver session for session_id " + std::string(32, 'c'), true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.session + " " + row.file);
    committed_offset_expect_error(rig.h.call("get_committed_offset", args(row.session, row.file)), row.code, row.message, row.error_code);
  }
  // A bad file id never reaches the wire.
  EXPECT_TRUE(rig.wire->sent_lines().empty());
}

TEST(CommittedOffsetCommand, AnIncomingSessionBeforeTheCoreSaysSo) {
  Harness h;
  h.state().recv_sessions->lock()->insert(std::string(32, 'a'));
  committed_offset_expect_error(h.call("get_committed_offset", args(std::string(32, 'a'), kFile)), "Internal",
               "core not initialised (call new_core first)");
  committed_offset_expect_error(h.call("get_committed_offset", args(std::string(32, 'b'), kFile)), "InvalidArgument",
               "unknown session_id: " + std::string(32, 'b'), false);
}

}  // namespace
}  // namespace pn::desktop
