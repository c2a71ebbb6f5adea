// The receiver and consent commands against an opened session: a consent
// card answered from the page, the commands' texts, and the no-op ones.
#include <gtest/gtest.h>

#include "domain/crypto/encoding.hpp"
#include "runtime/core_session/core_session.hpp"
#include "services/sessions/receiver/consent.hpp"
#include "support/harness.hpp"
#include "support/session_fixture.hpp"
#include "session/receive_drivers/receive_drivers.hpp"

namespace pn::desktop {
namespace {

using test::Harness;

// The code is fixed to Protocol and the message is matched by its ending, so these checks hold
// whatever text is put before it.
void expect_protocol(const Reply& r, std::string_view message) {
  ASSERT_FALSE(r.ok);
  EXPECT_EQ(r.value["code"], "Protocol");
  EXPECT_TRUE(r.value["message"].get<std::string>().ends_with(message)) << r.value.dump();
}

struct ReceiverOpened {
  pn::test::SessionFixture f;
  Harness h;
  ReceiverOpened() { *h.state().session.lock() = f.open(); }

  // Puts a card straight into the session's consent table, keyed by peer and a session id of
  // sixteen equal bytes. The table and the test share the card, so a decision made by a command
  // shows through the returned pointer. A second card for the same peer and id would replace the
  // first.
  std::shared_ptr<sessions::ConsentCard> card(std::uint8_t b, std::string peer) {
    std::array<std::uint8_t, 16> sid{};
    sid.fill(b);
    auto c = std::make_shared<sessions::ConsentCard>(0, crypto::SecretKey32(std::array<std::uint8_t, 32>{}));
    (*f.session->receive_drivers().consents()->cards.lock())[{std::move(peer), sid}] = c;
    return c;
  }
};

TEST(ReceiverCommands, ConsentCardsAreAnsweredFromThePage) {
  ReceiverOpened o;
  // Sixteen bytes of 0xaa written as hex, which is how the page names the card made on the next
  // line.
  const std::string sid = std::string(32, 'a');
  auto card = o.card(0xaa, std::string(64, 'p'));
  const std::string args = R"({"sessionId":")" + sid + R"("})";
  EXPECT_EQ(o.h.call("accept_nearby_incoming", args).value, Json(nullptr));
  EXPECT_EQ(*card->decision.lock(), sessions::ConsentDecision::Accepted);
  // The first accept settled the card, so a repeat is an error that names the decision already
  // taken.
  expect_protocol(o.h.call("accept_nearby_incoming", args),
                  "nearby session " + sid + " is not awaiting consent (Accepted)");
  // A decline overrides any decision.
  EXPECT_EQ(o.h.call("reject_incoming", args).value, Json(nullptr));
  EXPECT_EQ(*card->decision.lock(), sessions::ConsentDecision::Rejected);

  // An odd length, a character outside hex and a well-formed id without a card all get the same
  // answer.
  for (const std::string& bad : {std::string(31, 'a'), std::string(31, 'a') + "g", std::string(32, 'b')})
    for (const char* cmd : {"accept_nearby_incoming", "reject_incoming"})
      expect_protocol(o.h.call(cmd, R"({"sessionId":")" + bad + R"("})"), "unknown nearby session " + bad);

  // Two peers' cards under one session id: neither is answered.
  auto first = o.card(0xcc, std::string(64, 'q'));
  // The peer is part of the table key, so this doesn't replace the first card. The command carries
  // only a session id and can't choose between them.
  auto second = o.card(0xcc, std::string(64, 'r'));
  const std::string shared = std::string(32, 'c');
  expect_protocol(o.h.call("reject_incoming", R"({"sessionId":")" + shared + R"("})"),
                  "nearby session " + shared + " is claimed by more than one peer");
  EXPECT_EQ(*first->decision.lock(), sessions::ConsentDecision::Awaiting);
  EXPECT_EQ(*second->decision.lock(), sessions::ConsentDecision::Awaiting);
}

TEST(ReceiverCommands, StopWithNothingRunningAndAcceptIncomingAnswerNull) {
  ReceiverOpened o;
  EXPECT_EQ(o.h.call("stop_receiver").value, Json(nullptr));
  // The id isn't even hex and the answer is still null, but the next line shows that sessionId
  // itself must be given.
  EXPECT_EQ(o.h.call("accept_incoming", R"({"sessionId":"not-a-session"})").value, Json(nullptr));
  EXPECT_FALSE(o.h.call("accept_incoming", "{}").ok);
  Harness bare;
  auto early = bare.call("start_receiver");
  ASSERT_FALSE(early.ok);
  EXPECT_TRUE(early.value["message"].get<std::string>().ends_with("core not initialised (call new_core first)"));
}

}  // namespace
}  // namespace pn::desktop
