// A parked send that runs again: while its retry runs it is in the send table
// under its own session id, so pause, resume and cancel reach it; a newer
// retry of the same id is not removed by the end of an older one; and a send
// that is parked, not running, is cancelled for good.
#include <gtest/gtest.h>

#include "core/services/sessions/sender/sender_fixture.hpp"
#include "domain/crypto/encoding.hpp"
#include "session/nearby_send/nearby_send_service.hpp"
#include "services/sessions/sender/parked.hpp"
#include "state/committed_memo.hpp"
#include "state/resumed_sends.hpp"
#include "state/send_session.hpp"
#include "support/harness.hpp"
#include "support/session_fixture.hpp"

namespace pn::desktop {
namespace {

using test::Harness;

std::string id_arg(const std::string& id) { return Json{{"sessionId", id}}.dump(); }

struct Rig {
  pn::test::SessionFixture f;
  Harness h;
  std::shared_ptr<CoreSession> core;
  std::shared_ptr<pn::test::ControlPipeEnd> peer;
  std::shared_ptr<pn::test::sender::RecordingSink> events = std::make_shared<pn::test::sender::RecordingSink>();
  std::shared_ptr<CommittedMemoListener> sink = std::make_shared<CommittedMemoListener>(events);

  Rig() {
    core = f.open();
    *h.state().session.lock() = core;
    watch_resumed_sends(h.state(), *core);
  }

  // A retried session as the driver registers it again, under the parked id.
  std::shared_ptr<sessions::SendSessionHandle> retried(std::uint8_t fill) {
    auto [mine, theirs] = pn::test::make_control_pipe(core->runtime().executor());
    peer = theirs;
    sessions::SenderSessionInit init;
    init.control = mine;
    init.sink = sink;
    init.clock = f.clock;
    init.session_id.fill(fill);
    return core->nearby_send().send_sessions()->register_session(std::make_shared<sessions::SenderSession>(std::move(init)));
  }

  static std::vector<sessions::OutgoingFile> files() {
    pn::FileMeta m;
    m.file_name = "a.bin";
    m.size = 5;
    m.block_size = 16;
    m.file_id.fill(0xAB);
    m.block_hashes.resize(1);
    return {sessions::OutgoingFile{m, false, "/tmp/a.bin"}};
  }

  std::shared_ptr<sessions::ResumedSendWatch> watch() { return *core->nearby_send().parts().resumed_watch.lock(); }
};

TEST(ResumedSendCommands, PauseResumeAndCancelReachARetriedSendByItsId) {
  Rig rig;
  std::shared_ptr<sessions::SendSessionHandle> handle = rig.retried(0x31);
  const std::string id = handle->session_id();
  ASSERT_TRUE(rig.watch());
  rig.watch()->started(handle, Rig::files());
  {
    auto table = rig.h.state().send.lock();
    ASSERT_EQ(table->count(id), 1u);
    const auto& record = table->at(id);
    EXPECT_TRUE(record->running.load());
    EXPECT_EQ(record->memo, rig.sink);
    const auto entries = *record->files.lock();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].meta.file_id, "abababababababababababababababab");
    EXPECT_EQ(entries[0].local_path, "/tmp/a.bin");
  }
  auto paused = rig.h.call("pause_transfer", id_arg(id));
  ASSERT_TRUE(paused.ok) << paused.value.dump();
  EXPECT_EQ(handle->session()->state(), sessions::SendState::Paused);
  auto again = rig.h.call("pause_transfer", id_arg(id));
  EXPECT_FALSE(again.ok);
  auto resumed = rig.h.call("resume_transfer", id_arg(id));
  ASSERT_TRUE(resumed.ok) << resumed.value.dump();
  EXPECT_EQ(handle->session()->state(), sessions::SendState::Running);

  auto cancelled = rig.h.call("cancel_transfer", id_arg(id));
  ASSERT_TRUE(cancelled.ok) << cancelled.value.dump();
  EXPECT_EQ(handle->session()->fields().lock()->outcome, sessions::SendOutcome::EndedHere);
  EXPECT_EQ(rig.events->count_of("cancelled here"), 1u);
  EXPECT_EQ(rig.h.state().send.lock()->count(id), 0u);
  // The run's own end afterwards finds nothing to remove.
  rig.watch()->ended(handle);
  EXPECT_EQ(rig.h.state().send.lock()->count(id), 0u);
}

TEST(ResumedSendCommands, AnOlderRunsEndLeavesTheNewerRetryInTheTable) {
  Rig rig;
  std::shared_ptr<sessions::SendSessionHandle> first = rig.retried(0x32);
  rig.watch()->started(first, Rig::files());
  // The first run failed, was parked and retried again before its end was told.
  auto second = std::make_shared<sessions::SendSessionHandle>(first->session_id(), first->session(),
                                                               std::weak_ptr<sessions::SendSessionRegistry>{},
                                                               std::nullopt, nullptr);
  rig.watch()->started(second, Rig::files());
  rig.watch()->ended(first);
  {
    auto table = rig.h.state().send.lock();
    ASSERT_EQ(table->count(first->session_id()), 1u);
    EXPECT_EQ(table->at(first->session_id())->send, second);
  }
  rig.watch()->ended(second);
  EXPECT_EQ(rig.h.state().send.lock()->count(first->session_id()), 0u);
}

TEST(ResumedSendCommands, CancellingAParkedSendDropsItForGood) {
  Rig rig;
  Id16 sid{};
  sid.fill(0x33);
  const std::string id = encoding::to_hex(sid);
  const std::string peer(64, 'p');
  rig.core->nearby_send().parts().parked->park(peer, Rig::files(), rig.sink, sid, 1);
  auto r = rig.h.call("cancel_transfer", id_arg(id));
  ASSERT_TRUE(r.ok) << r.value.dump();
  EXPECT_EQ(r.value, Json(nullptr));
  EXPECT_FALSE(rig.core->nearby_send().parts().parked->holds(peer));
  EXPECT_EQ(rig.events->count_of("cancelled here"), 1u);
  // Nothing is left to retry when the peer comes back.
  EXPECT_FALSE(rig.core->resume_parked_send(peer));

  // A retry that is still dialling is marked: it ends before its transfer starts.
  rig.core->nearby_send().parts().retrying.lock()->emplace(id, false);
  auto during = rig.h.call("cancel_transfer", id_arg(id));
  ASSERT_TRUE(during.ok) << during.value.dump();
  EXPECT_TRUE(rig.core->nearby_send().parts().retrying.lock()->at(id));
  rig.core->nearby_send().parts().retrying.lock()->erase(id);
}

}  // namespace
}  // namespace pn::desktop
