// A creation against a raw responder: a reply without a share id keeps the
// one drawn here and one without an expiry gives seven days; the link has
// one "/" before "s/"; the requests go out in order (create, each blob,
// complete) under that id; a wipe forgets the record. When the completion is refused the creation
// fails with the server's error and deletes the share it left behind.
#include <gtest/gtest.h>

#include <fstream>
#include <mutex>

#include "domain/crypto/share_crypto.hpp"
#include "runtime/core_session/core_session.hpp"
#include "session/share/share_links_service.hpp"
#include "session/share/share_links.hpp"
#include "support/raw_responder.hpp"
#include "support/session_fixture.hpp"

namespace pn {
namespace {

using test::RawReply;
using test::RawRequest;
using test::RawResponder;

class ShareCreate : public ::testing::Test {
 protected:
  void SetUp() override {
    f.make_account();
    session = f.open();
    ASSERT_TRUE(session);
    *session->link_book().cells.signal_url.lock() = responder.base_url() + "//";
    file = f.dir / "five.txt";
    std::ofstream(file, std::ios::binary) << "hello";
  }
  std::vector<std::string> lines() {
    std::vector<std::string> out;
    for (const auto& r : responder.requests()) out.push_back(r.request_line());
    return out;
  }

  test::SessionFixture f;
  std::shared_ptr<CoreSession> session;
  std::filesystem::path file;
  std::mutex mutex;
  int complete_status = 204;
  RawResponder responder{[this](const RawRequest& r) {
    std::lock_guard lock(mutex);
    const std::string line = r.request_line();
    if (line.starts_with("POST /api/share HTTP"))
      return RawReply{RawResponder::answer(200, R"({"share_id":"","expires_at":0})")};
    if (line.find("/complete ") != std::string::npos)
      return RawReply{RawResponder::answer(complete_status, complete_status == 204 ? "" : R"({"error":{"code":"share_not_ready","msg":"no"}})")};
    return RawReply{RawResponder::answer(204, "")};
  }};
};

TEST_F(ShareCreate, AReplyWithoutIdOrExpiryKeepsTheLocalIdAndSevenDays) {
  auto made = session->shares().create({file.string()});
  ASSERT_TRUE(made) << made.error().display();
  const std::string& id = made->share_id;
  ASSERT_EQ(id.size(), 8u);
  for (char c : id) EXPECT_NE(crypto::share::kShareIdAlphabet.find(c), std::string_view::npos);
  EXPECT_EQ(made->link, responder.base_url() + "/s/" + id);
  EXPECT_EQ(made->expires_ms, f.clock->unix_now_ms() / 1000 * 1000 + 604'800'000);
  EXPECT_EQ(lines(), (std::vector<std::string>{"POST /api/share HTTP/1.1", "PUT /api/share/" + id + "/blob/0 HTTP/1.1",
                                               "POST /api/share/" + id + "/complete HTTP/1.1"}));
  const auto reqs = responder.requests();
  EXPECT_EQ(reqs[1].body.size(), 21u);
  auto body = nlohmann::json::parse(reqs[0].body);
  EXPECT_EQ(body["blob_sizes"], nlohmann::json::array({21}));
  EXPECT_EQ(body["chunk_size"], 1'048'592);
  ASSERT_EQ(session->shares().links()->snapshot().shares.size(), 1u);
  EXPECT_EQ(session->shares().links()->snapshot().shares[0].share_id, id);

  // The wipe takes the records in memory with shares.json.
  ASSERT_TRUE(session->wipe_local_stores());
  EXPECT_TRUE(session->shares().links()->snapshot().shares.empty());
}

TEST_F(ShareCreate, ARefusedCompletionDeletesTheShareAndRecordsNothing) {
  complete_status = 409;
  auto made = session->shares().create({file.string()});
  ASSERT_FALSE(made);
  EXPECT_NE(made.error().display().find("share_not_ready"), std::string::npos) << made.error().display();
  const auto seen = lines();
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_TRUE(seen[3].starts_with("DELETE /api/share/")) << seen[3];
  EXPECT_TRUE(session->shares().links()->snapshot().shares.empty());
}

}  // namespace
}  // namespace pn
