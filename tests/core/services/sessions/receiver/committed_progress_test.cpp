/*
 * Checks the lookup that takes a list of receivers and two hex ids and returns a file's block
 * progress or an InvalidArgument error. Each receiver built here has one session in its table and
 * a OneFileDataPath behind it. Both the returned numbers and the path's question counter show
 * which receiver was consulted. The first test covers the choice of receiver, the second the
 * refusals and the order of the checks.
 */
#include "services/sessions/receiver/committed_progress.hpp"

#include <cctype>

#include <gtest/gtest.h>

#include "domain/crypto/encoding.hpp"
#include "services/sessions/receiver/receiver_state.hpp"

namespace pn::sessions {
namespace {

// Answers one known (session, file) pair and records every question.
class OneFileDataPath final : public ReceiveDataPath {
 public:
  OneFileDataPath(SessionId16 session, SessionId16 file, transfer::BlockProgress p)
      : session_(session), file_(file), progress_(p) {}
  Status register_session_key(const SessionId16&, const crypto::SecretKey32&) override { return {}; }
  std::optional<crypto::SecretKey32> session_key(const SessionId16&) override { return std::nullopt; }
  void register_peer_identity(const SessionId16&, const PeerIdentity&) override {}
  void register_sink(const SessionId16&, std::shared_ptr<ReceiveSink>) override {}
  std::optional<transfer::BlockProgress> committed_progress(const SessionId16& s, const SessionId16& f) override {
    // Counted before the comparison, so a question about an unknown pair counts too.
    ++asked;
    if (s == session_ && f == file_) return progress_;
    return std::nullopt;
  }
  void session_ended(const SessionId16&) override {}
  int asked = 0;

 private:
  SessionId16 session_, file_;
  transfer::BlockProgress progress_;
};

SessionId16 id_of(std::uint8_t fill) {
  SessionId16 id;
  id.fill(fill);
  return id;
}

// What makes a receiver hold a session is the entry in its sessions table, keyed by lower-case
// hex; the data path is not asked for that. The record itself stays default-constructed.
std::shared_ptr<NearbyReceiver> receiver_holding(const SessionId16& session, std::shared_ptr<OneFileDataPath> path) {
  auto rx = std::make_shared<NearbyReceiver>();
  rx->data_path = std::move(path);
  // The guard returned by lock() is a temporary that lives to the end of this statement, so the
  // insertion happens under the lock.
  rx->sessions.lock()->emplace(encoding::to_hex(session), std::make_shared<ReceiveSessionRecord>());
  return rx;
}

TEST(ReceiverCommittedProgress, TheFirstReceiverHoldingTheSessionAnswers) {
  // 0xAB is written with letters in hex, so upper-casing the id really changes it; an id of digits
  // alone would not test the case folding.
  const auto sid = id_of(0xAB), fid = id_of(0x11);
  // The numbers fit together: 2 * 65536 = 131072, and 2 * 20 more is 131112. All four differ, so
  // swapped fields would fail the comparison.
  const transfer::BlockProgress at{131072, 131072 + 2 * 20, 2, 65536};
  auto other = std::make_shared<OneFileDataPath>(id_of(0x01), fid, transfer::BlockProgress{9, 9, 9, 9});
  auto holder = std::make_shared<OneFileDataPath>(sid, fid, at);
  // Holds the same session and file as holder but with other numbers, so an answer taken from the
  // wrong one of the two shows.
  auto later = std::make_shared<OneFileDataPath>(sid, fid, transfer::BlockProgress{1, 1, 1, 1});
  std::vector<std::shared_ptr<NearbyReceiver>> rxs = {receiver_holding(id_of(0x01), other), receiver_holding(sid, holder),
                                                       receiver_holding(sid, later)};
  // The page may send the ids in either case; the table key is lowercase.
  std::string upper = encoding::to_hex(sid);
  for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  auto got = committed_progress(rxs, upper, encoding::to_hex(fid));
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, at);
  // Zero here means a receiver without the session is skipped by its table alone; zero for later
  // means the search stopped at the first match.
  EXPECT_EQ(other->asked, 0);
  EXPECT_EQ(later->asked, 0);

  // A well-formed file id the session does not know answers zeros.
  auto unknown = committed_progress(rxs, encoding::to_hex(sid), encoding::to_hex(id_of(0x22)));
  // The data path's nullopt becomes a successful default BlockProgress, not an error.
  ASSERT_TRUE(unknown);
  EXPECT_EQ(*unknown, transfer::BlockProgress{});
}

TEST(ReceiverCommittedProgress, RefusesBadIdsAndSessionsNoReceiverHolds) {
  const auto fid = encoding::to_hex(id_of(0x11));
  auto rx = receiver_holding(id_of(0xAB), std::make_shared<OneFileDataPath>(id_of(0xAB), id_of(0x11), transfer::BlockProgress{}));
  struct Row {
    std::string session, file, message;
  };
  // 31 digits are one short, and 32 letters g have the right length but are not hex. The file id
  // rows name a session nobody holds, yet expect the file id message, so both ids are checked
  // before the lookup. The last row shows the error quoting the id in lower case.
  const Row rows[] = {
      {"abc", fid, "session_id must be 16-byte hex"},
      {std::string(31, 'a'), fid, "session_id must be 16-byte hex"},
      {std::string(32, 'g'), fid, "session_id must be 16-byte hex"},
      // The session id is checked first, then the file id.
      {std::string(32, 'a'), std::string(33, 'a'), "file_id must be 16-byte hex"},
      {std::string(32, 'a'), "", "file_id must be 16-byte hex"},
      {std::string(32, 'C'), fid, "no receiver session for session_id " + std::string(32, 'c')},
  };
  for (const auto& row : rows) {
    auto got = committed_progress({rx}, row.session, row.file);
    ASSERT_FALSE(got) << row.session;
    EXPECT_EQ(got.error().kind(), ErrorKind::InvalidArgument);
    EXPECT_EQ(got.error().message(), row.message) << row.session << " " << row.file;
  }
  // An empty receiver list is no special case: it gives the same error as a list in which nobody
  // holds the session.
  auto none = committed_progress({}, std::string(32, 'a'), fid);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "no receiver session for session_id " + std::string(32, 'a'));
}

}  // namespace
}  // namespace pn::sessions
