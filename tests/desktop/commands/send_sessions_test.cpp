// The send-session commands before any transfer: argument and file checks
// in their order, the send table, and the unknown-id answers of each.
#include <gtest/gtest.h>

#include <atomic>
#include <future>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "commands/send_sessions.hpp"
#include "platform/async_runtime/safe_runtime.hpp"
#include "state/send_session.hpp"
#include "support/harness.hpp"
#include "support/session_fixture.hpp"

namespace pn::desktop {
namespace {

using test::Harness;

// A success reply stops the helper before it looks up code and message. Only the end of the
// message is compared, which also lets a caller pass a bare device id as the expected ending.
void send_sessions_expect_error(const Reply& r, std::string_view code, std::string_view message) {
  ASSERT_FALSE(r.ok);
  EXPECT_EQ(r.value["code"], code) << r.value.dump();
  EXPECT_TRUE(r.value["message"].get<std::string>().ends_with(message)) << r.value.dump();
}

// A record whose hex fields all have the right length: 32 digits for the 16-byte id, 64 for each
// 32-byte hash. Three bytes fit in one 4096-byte block, hence the single block hash. Tests start
// from this and damage one field, or pass another id.
Json file_record(std::string id = std::string(32, 'a')) {
  return Json{{"fileId", std::move(id)},       {"name", "a.txt"},
              {"size", 3},                     {"mimeType", "text/plain"},
              {"merkleRoot", std::string(64, 'b')}, {"blockHashes", Json::array({std::string(64, 'c')})},
              {"blockSize", 4096},             {"sha256", std::string(64, 'd')}};
}

// The commands name their device argument differently, so the key is a parameter. The device id is
// 64 times 'e', which the unknown-device test expects to get back.
std::string create_args(const std::string& key, Json files) {
  return Json{{key, std::string(64, 'e')}, {"files", std::move(files)}}.dump();
}

struct SendSessionsOpened {
  pn::test::SessionFixture f;
  Harness h;
  SendSessionsOpened() { *h.state().session.lock() = f.open(); }
};

TEST(SendSessionCommands, BeforeTheCoreEveryCommandSaysSo) {
  Harness h;
  for (const char* name : {"create_send_session", "create_nearby_send_session"}) {
    // The file list sent here is empty, which an open session refuses with "no files in nearby
    // send session". Getting the not-initialised error instead shows that the session is checked
    // first.
    const std::string key = std::string(name) == "create_send_session" ? "receiverDeviceId" : "nearbyDeviceId";
    send_sessions_expect_error(h.call(name, create_args(key, Json::array())), "Internal", "core not initialised (call new_core first)");
  }
  // With a session open, an unknown id is answered with "unknown session_id"; without one the
  // lookup isn't reached.
  for (const char* name : {"start_transfer", "pause_transfer", "resume_transfer", "cancel_transfer"})
    send_sessions_expect_error(h.call(name, R"({"sessionId":"x"})"), "Internal", "core not initialised (call new_core first)");
}

TEST(SendSessionCommands, FileRecordsAreCheckedInOrderBeforeAnythingOpens) {
  SendSessionsOpened o;
  struct Row {
    // Edits a good record in place, so each row states only what is wrong with it.
    std::function<void(Json&)> spoil;
    std::string message;
  };
  // The rows cover different ways to be wrong: "abc" is too short, "zz" isn't hex, and 62 digits
  // make only 31 bytes. The bad block hash comes second in its list, so checking just the first
  // hash wouldn't find it.
  const Row rows[] = {
      {[](Json& f) { f["fileId"] = "abc"; }, "file_id must be 16-byte hex"},
      {[](Json& f) { f["merkleRoot"] = "zz"; }, "merkle_root must be 32-byte hex"},
      {[](Json& f) { f["sha256"] = std::string(62, 'd'); }, "sha256 must be 32-byte hex"},
      {[](Json& f) { f["blockHashes"] = Json::array({std::string(64, 'c'), "00"}); }, "block hash must be 32-byte hex"},
      // fileId is checked before the others.
      {[](Json& f) { f["fileId"] = "abc"; f["sha256"] = "x"; }, "file_id must be 16-byte hex"},
  };
  for (const auto& row : rows) {
    Json bad = file_record();
    row.spoil(bad);
    // The first bad record in list order decides.
    auto r = o.h.call("create_nearby_send_session", create_args("nearbyDeviceId", Json::array({bad, file_record("0")})));
    // The second record's id "0" is bad as well and would give the file_id message. When the
    // merkle_root row gets its own message, the first record was checked in full before the second
    // was looked at.
    send_sessions_expect_error(r, "InvalidArgument", row.message);
  }
  // create_send_session gives the nearby wording for an empty list too.
  send_sessions_expect_error(o.h.call("create_send_session", create_args("receiverDeviceId", Json::array())), "InvalidArgument",
               "no files in nearby send session");
  // None of the refused creates may leave an entry in the send table.
  EXPECT_TRUE(o.h.state().send.lock()->empty());
}

TEST(SendSessionCommands, TheCoreRefusesUnknownDevicesAndTooManyFiles) {
  SendSessionsOpened o;
  // Neither paired nor of this account: UnknownDevice with the id.
  auto r = o.h.call("create_send_session", create_args("receiverDeviceId", Json::array({file_record()})));
  send_sessions_expect_error(r, "UnknownDevice", std::string(64, 'e'));
  Json many = Json::array();
  // All 4097 records are well formed and carry the same file id, yet the reply must be about their
  // number, not about a bad or repeated id.
  for (int i = 0; i < 4097; ++i) many.push_back(file_record());
  send_sessions_expect_error(o.h.call("create_nearby_send_session_ble", create_args("nearbyDeviceId", many)), "InvalidArgument",
               "too many files in send session");
  EXPECT_TRUE(o.h.state().send.lock()->empty());
}

TEST(SendSessionCommands, UnknownSessionIds) {
  SendSessionsOpened o;
  for (const char* name : {"start_transfer", "pause_transfer", "resume_transfer"})
    send_sessions_expect_error(o.h.call(name, R"({"sessionId":"nope"})"), "InvalidArgument", "unknown session_id: nope");
  send_sessions_expect_error(o.h.call("set_send_file_path", R"({"sessionId":"nope","localPath":"/tmp/x"})"), "InvalidArgument",
               "unknown session_id: nope");
  // Cancel of an id that is not a send of this device answers null.
  auto c = o.h.call("cancel_transfer", R"({"sessionId":"nope"})");
  ASSERT_TRUE(c.ok) << c.value.dump();
  EXPECT_EQ(c.value, Json(nullptr));
}

// A session of three files in the send table, as a create command leaves it.
std::shared_ptr<DesktopSendSession> three_files(SendSessionsOpened& o, const std::string& id) {
  // Only the clock is set: there is no control channel, runtime or uploader. That is enough for
  // the path tests, which never start the transfer. The empty weak_ptr below leaves the handle
  // without a registry.
  sessions::SenderSessionInit init;
  init.clock = o.f.clock;
  auto handle = std::make_shared<sessions::SendSessionHandle>(id, std::make_shared<sessions::SenderSession>(std::move(init)),
                                                              std::weak_ptr<sessions::SendSessionRegistry>{}, std::nullopt,
                                                              nullptr);
  std::vector<SendFileEntry> entries;
  for (char c : {'1', '2', '3'}) {
    FileMeta m;
    // The ids are 32 times '1', '2' and 'a'. The third is a letter because digits have no case,
    // and the path test needs an id whose upper-case form differs.
    m.file_id = std::string(32, c == '3' ? 'a' : c);
    entries.push_back({m, {}});
  }
  auto record = std::make_shared<DesktopSendSession>(handle, nullptr, std::move(entries));
  // The table and the caller share the record, so paths set through a command can be read from the
  // returned pointer.
  o.h.state().send.lock()->emplace(id, record);
  return record;
}

// The lock is taken and dropped within this one expression, so the count can be read between
// commands without holding the table against them.
std::size_t lookup_count(SendSessionsOpened& o, const std::string& id) { return o.h.state().send.lock()->count(id); }

std::vector<std::string> paths_of(const std::shared_ptr<DesktopSendSession>& s) {
  std::vector<std::string> out;
  for (const auto& f : *s->files.lock()) out.push_back(f.local_path);
  return out;
}


// A data plane whose prepare holds until the test lets it go, then refuses.
class HeldPrepare final : public DataEndpoint {
 public:
  // Holds the first start inside its run so that a second can be tried against it. Waiting on a
  // timer instead of sleeping leaves the executor free meanwhile. The error returned at the end
  // makes the run fail without any upload.
  boost::asio::awaitable<DataResult<PrepareUploadResp>> prepare(Id16, SessionKeys64, std::vector<pn::FileMeta>) override {
    // Tells the test that the run has really begun; a second start sent earlier could overtake the
    // first.
    entered = true;
    boost::asio::steady_timer t(co_await boost::asio::this_coro::executor);
    // At most 3000 waits of 10 ms, about 30 seconds, so a test that gives up without setting
    // released still ends.
    for (int i = 0; i < 3000 && !released; ++i) {
      // The timer has to be armed again each round, since waiting on one that has already expired
      // completes at once.
      t.expires_after(std::chrono::milliseconds(10));
      co_await t.async_wait(boost::asio::use_awaitable);
    }
    co_return std::unexpected(DataEndpointError::transport("no data plane here"));
  }
  // Prepare has refused by then, so the uploads only need to exist for the interface and give the
  // same error.
  boost::asio::awaitable<DataStatus> upload(Id16, Id16, std::string, std::uint64_t, std::span<const std::uint8_t>) override {
    co_return std::unexpected(DataEndpointError::transport("no data plane here"));
  }
  boost::asio::awaitable<DataStatus> upload_stream(Id16, Id16, std::string, std::uint64_t, std::uint64_t,
                                                   ChunkSource&) override {
    co_return std::unexpected(DataEndpointError::transport("no data plane here"));
  }
  bool supports_stream() const override { return false; }
  std::string_view path_class() const override { return "lan-direct"; }
  boost::asio::awaitable<void> close() override { co_return; }
  // Both flags cross threads: the run sets entered and the test reads it, and released goes the
  // other way. That is why they are atomic.
  std::atomic<bool> entered{false};
  std::atomic<bool> released{false};
};

// A second start of a running session is refused and the running one is
// untouched: it stays in the send table for pause and cancel.
TEST(SendSessionCommands, ASecondStartOfARunningSessionIsRefused) {
  SendSessionsOpened o;
  auto rt = SafeRuntime::build(RuntimeOptions{.clock = o.f.clock});
  ASSERT_TRUE(rt);
  auto endpoint = std::make_shared<HeldPrepare>();
  sessions::SenderSessionInit init;
  init.clock = o.f.clock;
  init.runtime = *rt;
  init.uploader = endpoint;
  init.session_id.fill(0x3c);
  auto session = std::make_shared<sessions::SenderSession>(std::move(init));
  // The table key is taken from the session itself, so the id the commands are given and the
  // session's own id can't drift apart.
  const std::string id = session->session_id_text();
  auto handle = std::make_shared<sessions::SendSessionHandle>(id, session, std::weak_ptr<sessions::SendSessionRegistry>{},
                                                              std::nullopt, nullptr);
  // Every hex field is well formed and the entry has a local path, so the start gets as far as
  // prepare, which the wait on entered below relies on.
  FileMeta m;
  m.file_id = std::string(32, 'a');
  m.name = "a.txt";
  m.size = 3;
  m.merkle_root = std::string(64, 'b');
  m.block_hashes = {std::string(64, 'c')};
  m.block_size = 4096;
  m.sha256 = std::string(64, 'd');
  auto record = std::make_shared<DesktopSendSession>(handle, nullptr, std::vector<SendFileEntry>{{m, "/tmp/x"}});
  o.h.state().send.lock()->emplace(id, record);
  const std::string args = Json{{"sessionId", id}}.dump();

  // The call answers only once the run has ended, so it needs a thread of its own while the test
  // goes on.
  auto first = std::async(std::launch::async, [&] { return o.h.call("start_transfer", args); });
  // Polls for up to 2000 times 5 ms, ten seconds, before the assertion below gives up.
  for (int i = 0; i < 2000 && !endpoint->entered; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_TRUE(endpoint->entered);
  auto second = std::async(std::launch::async, [&] { return o.h.call("start_transfer", args); });
  // Ten seconds is well short of the 30 or so that prepare can hold. A second start that queued
  // behind the first would therefore show up as unanswered instead of just slow.
  const bool answered = second.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  // Released before the assertion on purpose: a failed ASSERT returns at once, and the destructors
  // of futures from std::async wait for their calls to finish.
  endpoint->released = true;
  ASSERT_TRUE(answered) << "the second start waited on the first";
  send_sessions_expect_error(second.get(), "InvalidArgument", "transfer already running for session " + id);
  EXPECT_EQ(lookup_count(o, id), 1u);
  auto ended = first.get();
  EXPECT_FALSE(ended.ok);
  // A run that ends in an error leaves the send table as well, so its id is unknown from then on.
  EXPECT_EQ(lookup_count(o, id), 0u);
}

TEST(SendSessionCommands, FilePathsAreSetInOrderUntilAnUnknownFileId) {
  SendSessionsOpened o;
  const std::string f1(32, '1'), f2(32, '2'), f3(32, 'a');
  auto s = three_files(o, "s1");
  // The single-path form writes the first file only.
  auto one = o.h.call("set_send_file_path", R"({"sessionId":"s1","localPath":"/p/one"})");
  ASSERT_TRUE(one.ok) << one.value.dump();
  EXPECT_EQ(paths_of(s), (std::vector<std::string>{"/p/one", "", ""}));

  auto entry = [](const std::string& id, const std::string& path) { return Json{{"fileId", id}, {"path", path}}; };
  auto set = [&](Json paths) {
    return o.h.call("set_send_file_paths", Json{{"sessionId", "s1"}, {"paths", std::move(paths)}}.dump());
  };
  // The second file isn't named and keeps its empty path, while the first has "/p/one" replaced by
  // "/p/1".
  auto both = set(Json::array({entry(f1, "/p/1"), entry(f3, "/p/3")}));
  ASSERT_TRUE(both.ok) << both.value.dump();
  EXPECT_EQ(paths_of(s), (std::vector<std::string>{"/p/1", "", "/p/3"}));

  // An unknown id between two known ones: the first stays set, the last is not.
  const std::string stranger(32, '9');
  send_sessions_expect_error(set(Json::array({entry(f2, "/q/2"), entry(stranger, "/q/x"), entry(f3, "/q/3")})), "InvalidArgument",
               "unknown file_id: " + stranger);
  // Nothing is rolled back on the error: "/q/2" was written before the unknown id was met, and the
  // third file still has "/p/3" from the call before.
  EXPECT_EQ(paths_of(s), (std::vector<std::string>{"/p/1", "/q/2", "/p/3"}));
  // Ids compare byte for byte: another letter case is another id.
  send_sessions_expect_error(set(Json::array({entry(std::string(32, 'A'), "/r")})), "InvalidArgument",
               "unknown file_id: " + std::string(32, 'A'));
  // Nothing to set is no error; the later of two paths for one file stays.
  ASSERT_TRUE(set(Json::array()).ok);
  ASSERT_TRUE(set(Json::array({entry(f2, "/s/a"), entry(f2, "/s/b")})).ok);
  EXPECT_EQ(paths_of(s), (std::vector<std::string>{"/p/1", "/s/b", "/p/3"}));

  // A session without files takes a single path as a no-op.
  o.h.state().send.lock()->emplace("empty", std::make_shared<DesktopSendSession>(s->send, nullptr,
                                                                                std::vector<SendFileEntry>{}));
  auto none = o.h.call("set_send_file_path", R"({"sessionId":"empty","localPath":"/p"})");
  ASSERT_TRUE(none.ok) << none.value.dump();
  EXPECT_EQ(none.value, Json(nullptr));
}

// The input holds ids and hashes as hex text and the result holds them as bytes, so the checks
// compare single decoded bytes with the digits they came from.
TEST(SendSessionCommands, ValidateKeepsThePagesFields) {
  FileMeta m;
  m.kind = "text";
  // Upper-case digits are accepted here and decode to 0xAA, although the path commands compare ids
  // as text and treat another case as another id.
  m.file_id = std::string(32, 'A');
  m.name = "n";
  m.size = 9;
  m.merkle_root = std::string(64, '1');
  m.sha256 = std::string(64, '2');
  m.block_hashes = {std::string(64, '3')};
  m.block_size = 16;
  auto v = commands::validate_file_meta(m);
  // Stops the test before the result is dereferenced, and prints the validation error if there is
  // one.
  ASSERT_TRUE(v) << v.error().display();
  EXPECT_TRUE(v->is_text());
  EXPECT_EQ(v->file_id[0], 0xAA);
  EXPECT_EQ(v->merkle_root[0], 0x11);
  // Looks at the last of the 32 bytes, so a hash decoded only in part would be noticed.
  EXPECT_EQ(v->sha256[31], 0x22);
  EXPECT_EQ(v->block_hashes.at(0)[0], 0x33);
  EXPECT_EQ(v->block_size, 16u);
  EXPECT_EQ(v->size, 9u);
}

}  // namespace
}  // namespace pn::desktop
