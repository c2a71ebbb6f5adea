// Opening a send session in the core: the checks before any anchor is
// dialled, and how a device that is neither paired nor of this account is
// answered.
#include <gtest/gtest.h>

#include "domain/wire/control/session_messages.hpp"
#include "runtime/core_session/core_session.hpp"
#include "services/sessions/sender/session.hpp"
#include "support/session_fixture.hpp"
#include "session/nearby_send/nearby_send_service.hpp"

namespace pn {
namespace {

// The opening to its end, from this plain thread.
Result<std::shared_ptr<sessions::SendSessionHandle>> open(CoreSession& s, std::string peer,
                                                          std::vector<control::NearbyFileDesc> files) {
  return s.runtime().block_on(s.open_nearby_send_session(std::move(peer), std::move(files), nullptr));
}

std::vector<control::NearbyFileDesc> descs(std::size_t n, std::size_t blocks = 1) {
  return std::vector<control::NearbyFileDesc>(
      n, control::NearbyFileDesc{std::string(32, '0'), "a", 1, std::string(64, '1'), std::string(64, '2'),
                                 std::vector<std::string>(blocks, std::string(64, '1')), 4096});
}

TEST(OpenNearbySendSession, RefusalsBeforeAnyDial) {
  test::SessionFixture f;
  auto s = f.open();
  const std::string peer(64, 'e');
  auto none = open(*s, peer, descs(0));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "no files in nearby send session");
  auto many = open(*s, peer, descs(4097));
  ASSERT_FALSE(many);
  EXPECT_EQ(many.error().kind(), ErrorKind::InvalidArgument);
  EXPECT_EQ(many.error().message(), "too many files in send session");
  // 4096 pass the count check and fail on the device instead.
  auto unknown = open(*s, peer, descs(4096));
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().kind(), ErrorKind::UnknownDevice);
  EXPECT_EQ(unknown.error().message(), peer);
  // The session's block budget: 4096 files of 16 blocks pass, one block more
  // is refused before the hello that would carry it is built.
  auto widest = descs(4096, 16);
  auto budget = open(*s, peer, widest);
  ASSERT_FALSE(budget);
  EXPECT_EQ(budget.error().kind(), ErrorKind::UnknownDevice);
  widest.back().block_hashes.push_back(std::string(64, '1'));
  auto over = open(*s, peer, widest);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().kind(), ErrorKind::InvalidArgument);
  EXPECT_EQ(over.error().message(), "too many blocks in send session (65537 of at most 65536)");
  EXPECT_EQ(s->nearby_send().send_sessions()->size(), 0u);
}

TEST(OpenNearbySendSession, AnEndedQuickSharePeerIsNamed) {
  test::SessionFixture f;
  auto s = f.open();
  const std::string long_name(40, 'n');
  std::string wide;
  for (int i = 0; i < 40; ++i) wide += "\u00e9";
  s->pairing->remember_ended_quick_peers(
      {{std::string(64, 'a'), long_name}, {std::string(64, 'b'), ""}, {std::string(64, 'c'), wide}});
  auto named = open(*s, std::string(64, 'a'), descs(1));
  ASSERT_FALSE(named);
  EXPECT_EQ(named.error().kind(), ErrorKind::Protocol);
  EXPECT_EQ(named.error().message(),
            "quick share with " + std::string(32, 'n') + " ended \u2014 ask for a new code");
  auto nameless = open(*s, std::string(64, 'b'), descs(1));
  ASSERT_FALSE(nameless);
  EXPECT_EQ(nameless.error().message(), "quick share with that device ended \u2014 ask for a new code");
  // Cut by characters, not bytes.
  auto accented = open(*s, std::string(64, 'c'), descs(1));
  ASSERT_FALSE(accented);
  EXPECT_EQ(accented.error().message(), "quick share with " + wide.substr(0, 64) + " ended \u2014 ask for a new code");
}

}  // namespace
}  // namespace pn
