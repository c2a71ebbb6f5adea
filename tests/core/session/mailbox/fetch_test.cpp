// A mailbox fetch through the session's verb, its process killed at the
// steps of its multi-step write.
#include "session/mailbox/fetch.hpp"

#include <fstream>
#include <set>

#include <gtest/gtest.h>

#include "identity/keystore/identities.hpp"
#include "identity/keystore/store.hpp"
#include "identity/manager.hpp"
#include "runtime/core_session/core_session.hpp"
#include "session/mailbox/server.hpp"
#include "session/settings/settings_service.hpp"
#include "support/failing_storage.hpp"
#include "support/session_fixture.hpp"
#include "transfer/mailbox.hpp"

namespace pn {
namespace {

using server_api::MailboxItem;
using server_api::SignedHeaders;

// One finalized item, its blocks as put; a completion drops it.
class OneItemMailbox final : public mailbox::MailboxApi {
 public:
  // Filled in by the test once the envelope is sealed; until then the fake has nothing sensible to
  // serve.
  MailboxItem item;
  std::vector<std::string> blocks;
  int completions = 0;
  // Cleared by the completion. From then on the listing is empty, and a block or a second
  // completion gets ItemNotFound, as if the item were gone.
  bool listed = true;

  // A fetch needs nothing of the sending half. Its three methods answer with an error, so a call
  // that strays here shows up instead of seeming to work.
  Answer<server_api::MailboxCreateResp> mailbox_create(nlohmann::json) override {
    co_return std::unexpected(ServerApiError::of(ServerApiError::Kind::BadRequest, "not here"));
  }
  Answer<void> mailbox_put_block(std::string, std::int64_t, std::string, SignedHeaders) override {
    co_return std::unexpected(ServerApiError::of(ServerApiError::Kind::BadRequest, "not here"));
  }
  Answer<void> mailbox_finalize(std::string, nlohmann::json) override {
    co_return std::unexpected(ServerApiError::of(ServerApiError::Kind::BadRequest, "not here"));
  }
  Answer<std::vector<MailboxItem>> mailbox_list(SignedHeaders) override {
    co_return listed ? std::vector<MailboxItem>{item} : std::vector<MailboxItem>{};
  }
  Answer<std::string> mailbox_get_block(std::string id, std::int64_t block, SignedHeaders) override {
    // The block number is signed, so negative values are turned away before the cast to an
    // unsigned index.
    if (!listed || id != item.item_id || block < 0 || block >= static_cast<std::int64_t>(blocks.size()))
      co_return std::unexpected(ServerApiError::of(ServerApiError::Kind::ItemNotFound, id));
    co_return blocks[static_cast<std::size_t>(block)];
  }
  Answer<void> mailbox_complete(std::string id, nlohmann::json, std::int64_t) override {
    // A refused completion is not counted, so completions == 1 at the end means that exactly one
    // went through.
    if (!listed || id != item.item_id) co_return std::unexpected(ServerApiError::of(ServerApiError::Kind::ItemNotFound, id));
    ++completions;
    listed = false;
    co_return server_api::ServerResult<void>{};
  }
};

class OneItemServer final : public mailbox::MailboxServer {
 public:
  // Held by the test and not by a session, so the item and the count of completions carry over
  // from the first session to the second.
  std::shared_ptr<OneItemMailbox> api = std::make_shared<OneItemMailbox>();
  Result<std::shared_ptr<mailbox::MailboxApi>> client() override { return std::shared_ptr<mailbox::MailboxApi>(api); }
};

// What a kill leaves: nothing after the step runs.
struct Killed {};

// Returns every name in the directory, so a part file left behind or a second copy shows up as an
// extra entry.
std::set<std::string> names_in(const std::filesystem::path& dir) {
  std::set<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) out.insert(e.path().filename().string());
  return out;
}

TEST(MailboxFetch, AFetchKilledOnceItsFileHasItsNameIsFinishedByTheNextWithoutASecondCopy) {
  test::SessionFixture f;
  f.make_account();
  auto server = std::make_shared<OneItemServer>();
  auto storage = std::make_shared<test::FailingStorage>(f.data_dir());
  // Both sessions are opened with these same options, and so with the same storage and the same
  // server.
  auto o = f.options();
  o.storage = storage;
  o.neighbours.mailbox_server = server;
  auto s = f.open(o);
  ASSERT_TRUE(s);

  // An item another device of the account sealed to this one's key.
  auto id = s->identity_manager_handle()->keystore()->account_identity();
  ASSERT_TRUE(id);
  const auto src = f.dir / "late-src.bin";
  const std::string content(300'000, 'x');
  std::ofstream(src, std::ios::binary) << content;
  // Sealed to the key of this very identity and signed with the account's seed, so the fetch can
  // open it and accept its sender. The device id given as the origin is a made-up one.
  auto env = mailbox::build_whole_file(src, id->x25519.public_key, "late.bin", "application/octet-stream",
                                       std::string(64, 'b'), id->account.seed);
  ASSERT_TRUE(env) << env.error().display();
  server->api->item.item_id = "mb-1";
  server->api->item.from_account = key_id_hex(id->account.public_key);
  server->api->item.size_bytes = static_cast<std::int64_t>(env->wire_size);
  server->api->item.block_size = env->block_size;
  server->api->item.block_count = env->block_count;
  // Puts the blocks in the form they have on the wire, in order from block 0, so that the index in
  // the vector is the block number.
  for (std::uint32_t k = 0; k < env->block_count; ++k) server->api->blocks.push_back(*mailbox::envelope_wire_block(*env, k));

  const auto downloads = f.dir / "downloads";
  std::filesystem::create_directories(downloads);
  // The hook runs once late.bin has its final name and throws out of the fetch, so no later step
  // of it happens. Killed is not derived from std::exception, so a handler for those does not
  // catch it.
  storage->after_finalize_to("late.bin", [] { throw Killed{}; });
  EXPECT_THROW((void)s->fetch_mailbox_item_blocking("mb-1", downloads), Killed);
  // The state between two steps: the file is in place with nothing beside it, while the history
  // does not know it and the server still has the item.
  ASSERT_EQ(names_in(downloads), std::set<std::string>{"late.bin"});
  EXPECT_FALSE(s->settings().find_history_record("mb-1"));
  EXPECT_EQ(server->api->completions, 0);

  // The restart, then the user's fetch of the item still listed.
  s.reset();
  // The test's own handle is dropped first, then the fixture's is given up to close(). The next
  // session has to find out from the data directory how far the fetch had come.
  ASSERT_TRUE(CoreSession::close(std::move(f.session)));
  auto again = f.open(o);
  ASSERT_TRUE(again);
  auto got = again->fetch_mailbox_item_blocking("mb-1", downloads);
  ASSERT_TRUE(got) << got.error().display();
  // The path is the one the first fetch had already used. A second copy would need another name
  // and would appear in the set below.
  EXPECT_EQ(got->saved_path, downloads / "late.bin");
  EXPECT_EQ(names_in(downloads), std::set<std::string>{"late.bin"});
  std::ifstream in(downloads / "late.bin", std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), content);
  // The record that was missing after the kill is written by the second fetch, with the path of
  // the file the first one saved.
  auto rec = again->settings().find_history_record("mb-1");
  ASSERT_TRUE(rec);
  ASSERT_EQ(rec->files.size(), 1u);
  EXPECT_EQ(rec->files[0].saved_path, (downloads / "late.bin").string());
  EXPECT_EQ(rec->files[0].name, "late.bin");
  EXPECT_EQ(rec->status.kind, TransferStatus::Kind::Completed);
  EXPECT_EQ(server->api->completions, 1);
  // The note is gone with the item: nothing of it is finished twice.
  EXPECT_EQ(f.read_file(std::string(mailbox::kFetchPartsFile)).find("mb-1"), std::string::npos);
}

}  // namespace
}  // namespace pn
