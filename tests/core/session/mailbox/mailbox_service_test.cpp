/*
 * Drives the mailbox service from sealing a file to completing the item, over a fake server that
 * keeps items in memory, a fake roster with the published keys and a journal in a real directory.
 * Fixture wires these around one service: an upload puts the blocks and finalizes the item, a
 * listing and a download bring it back, and the fake's request log shows what was sent. Tests of a
 * restart stop the service and build another over the same journal. The last part sends files to a
 * friend through FriendMailboxSender, which uploads with the same service and also feeds receipts
 * and history.
 */
#include "session/mailbox/mailbox_service.hpp"

#include <atomic>
#include <fstream>
#include <map>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "domain/crypto/encoding.hpp"
#include "domain/crypto/mailbox.hpp"
#include "domain/crypto/server_contract.hpp"
#include "platform/posix/file_storage.hpp"
#include "session/mailbox/friend_send.hpp"
#include "session/mailbox/recipient_keys.hpp"
#include "session/signal/heartbeat_books.hpp"
#include "support/fake_peers.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"
#include "transfer/mailbox_assemble.hpp"

namespace pn::mailbox {
namespace {

using server_api::MailboxItem;
using server_api::SignedHeaders;

// The device key signs the block requests; the account key signs envelopes and vouches for the
// keys that devices publish. The fixed seeds give the same pairs on each run.
const crypto::Ed25519KeyPair kDeviceKeys = crypto::ed25519_from_seed(std::array<std::uint8_t, 32>{7});
const crypto::Ed25519KeyPair kAccountKeys = crypto::ed25519_from_seed(std::array<std::uint8_t, 32>{11});
const std::string kAccount(64, 'a');
const std::string kDevice(64, 'd');
const std::string kOther(64, 'e');
// The service under test holds the secret of kOwnX. Envelopes sealed to kOtherX are for uploads to
// the other device and cannot be opened by this one.
const crypto::X25519KeyPair kOwnX = crypto::x25519_from_secret(std::array<std::uint8_t, 32>{3, 3});
const crypto::X25519KeyPair kOtherX = crypto::x25519_from_secret(std::array<std::uint8_t, 32>{4, 4});
const crypto::Ed25519KeyPair kFriendAccount = crypto::ed25519_from_seed(std::array<std::uint8_t, 32>{21, 22});
// A label that is not derived from kFriendAccount; make_service ties the two together by pinning
// that key under this id.
const std::string kFriend(64, 'f');
// Pinned for no account, so neither an envelope nor a vouch signed with it may be accepted.
const crypto::Ed25519KeyPair kStrangerAccount = crypto::ed25519_from_seed(std::array<std::uint8_t, 32>{31});

// The kind of failure an upload waits out and tries again; a quota refusal ends it at once.
ServerApiError transport() { return ServerApiError::of(ServerApiError::Kind::Transport, "connection reset"); }

void write_file(const std::filesystem::path& p, std::span<const std::uint8_t> bytes) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}
std::vector<std::uint8_t> read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}
// The same bytes at each call, so a test can make the content anew instead of keeping it. The
// unsigned product wraps around, and the byte taken repeats after 2^24 steps, which is more than
// the largest file here, 40 blocks of 262,144 bytes.
std::vector<std::uint8_t> pattern(std::size_t n) {
  std::vector<std::uint8_t> v(n);
  std::uint32_t x = 12345;
  for (auto& b : v) {
    x = x * 1103515245u + 12345u;
    b = static_cast<std::uint8_t>(x >> 16);
  }
  return v;
}

// A mailbox that keeps its items: blocks as put, finalize once, complete
// drops the item. Every block request's signature is checked.
class FakeMailbox final : public MailboxApi {
 public:
  struct Item {
    nlohmann::json create;
    std::map<std::int64_t, std::string> blocks;
    bool finalized = false;
  };
  // The ids are ordered as text, so the last one listed is the newest only while the numbers have
  // one digit: "mb-10" would come before "mb-2". Several tests take the back of the listing as the
  // item they have just uploaded.
  std::map<std::string, Item> items;
  std::vector<std::string> requests;  // "create", "put 0", "finalize", "get 3", "complete"
  std::vector<std::string> bad_signatures;
  // Counted down by one at each failure: 1 drops a single put, and 1'000'000 does not run out
  // within a test.
  std::map<std::int64_t, int> put_failures;  // block -> transport failures left
  // Unlike put_failures this is not used up; the block is refused with this error each time it is
  // put.
  std::optional<std::pair<std::int64_t, ServerApiError>> put_refusal;
  std::optional<std::int64_t> flip_once;
  std::set<std::string> complete_refusals;
  std::optional<std::string> refuse_item;  // every put of it: a quota refusal
  // Every put before this monotonic time finds no server.
  std::shared_ptr<Clock> clock;
  // At 0 the outage is off. It has effect only with a clock set, which the fixture does.
  std::int64_t down_until_ms = 0;
  std::string from_account = kAccount;  // what the listing says of every item
  int made = 0;

  // Builds the message that the device should have signed and checks it against the device key. A
  // put adds the digest of its bytes; for a get the key is left out altogether. A mismatch is
  // noted and the request still served, so a test has to look at bad_signatures.
  void check(const SignedHeaders& h, const std::string& item, std::int64_t block, std::string_view method,
             std::optional<std::string> digest) {
    nlohmann::ordered_json m{{"account_id", kAccount}, {"block", block}, {"item_id", item}, {"method", method},
                             {"path", fmt::format("/api/v1/mailbox/{}/blocks/{}", item, block)},
                             {"ts", h.ts}, {"v", 1}};
    if (digest) m["body_sha256"] = *digest;
    std::string message;
    server_contract::canonical_json(m, message);
    auto sig = encoding::base64_decode(h.signature);
    crypto::Signature64 s{};
    if (sig && sig->size() == 64) std::copy(sig->begin(), sig->end(), s.begin());
    if (h.device_id != kDevice || !crypto::ed25519_verify(kDeviceKeys.public_key, crypto::as_bytes(message), s))
      bad_signatures.push_back(fmt::format("{} {}", method, block));
  }

  Answer<server_api::MailboxCreateResp> mailbox_create(nlohmann::json body) override {
    requests.push_back("create");
    const std::string id = fmt::format("mb-{}", ++made);
    items[id].create = body;
    co_return server_api::MailboxCreateResp{id, 5000};
  }
  Answer<void> mailbox_put_block(std::string item, std::int64_t block, std::string bytes, SignedHeaders h) override {
    requests.push_back(fmt::format("put {}", block));
    // The digest is taken from the bytes as they arrived, so a block that differs from the signed
    // one is noted.
    check(h, item, block, "POST", encoding::to_hex(crypto::sha256(crypto::as_bytes(bytes))));
    // The put is already in the log here, so each attempt counts, failed or not. Counted failures
    // come first, then the outage, then the refusals; none of them stores the block.
    if (auto f = put_failures.find(block); f != put_failures.end() && f->second > 0) {
      --f->second;
      co_return std::unexpected(transport());
    }
    if (clock && clock->monotonic_ms() < down_until_ms) co_return std::unexpected(transport());
    if (put_refusal && put_refusal->first == block) co_return std::unexpected(put_refusal->second);
    if (refuse_item == item)
      co_return std::unexpected(ServerApiError::of(ServerApiError::Kind::QuotaExceeded, "full"));
    items[item].blocks[block] = std::move(bytes);
    co_return server_api::ServerResult<void>{};
  }
  Answer<void> mailbox_finalize(std::string item, nlohmann::json) override {
    requests.push_back("finalize");
    items[item].finalized = true;
    co_return server_api::ServerResult<void>{};
  }
  Answer<std::vector<MailboxItem>> mailbox_list(SignedHeaders) override {
    requests.push_back("list");
    std::vector<MailboxItem> out;
    for (const auto& [id, i] : items) {
      // An upload that was cut short stays out of the listing until its finalize.
      if (!i.finalized) continue;
      MailboxItem m;
      m.item_id = id;
      // What the server claims about the sender. A test can set it apart from whoever signed the
      // envelope, and the download has to notice when the two disagree.
      m.from_account = from_account;
      m.size_bytes = i.create["size_bytes"];
      m.block_size = i.create["block_size"];
      m.block_count = i.create["block_count"];
      out.push_back(m);
    }
    co_return out;
  }
  Answer<std::string> mailbox_get_block(std::string item, std::int64_t block, SignedHeaders h) override {
    requests.push_back(fmt::format("get {}", block));
    check(h, item, block, "GET", std::nullopt);
    auto it = items.find(item);
    if (it == items.end()) co_return std::unexpected(ServerApiError::of(ServerApiError::Kind::ItemNotFound, item));
    // A copy, so the flipped bit damages this one answer. The stored block stays whole and the
    // next download gets it right.
    std::string bytes = it->second.blocks.at(block);
    if (flip_once == block) {
      bytes[bytes.size() / 2] ^= 0x01;
      flip_once.reset();
    }
    co_return bytes;
  }
  Answer<void> mailbox_complete(std::string item, nlohmann::json, std::int64_t) override {
    requests.push_back("complete " + item);
    // A refused completion leaves the item in place.
    if (complete_refusals.contains(item))
      co_return std::unexpected(ServerApiError::of(ServerApiError::Kind::ItemNotFound, item));
    items.erase(item);
    co_return server_api::ServerResult<void>{};
  }
};

class FakeServer final : public MailboxServer {
 public:
  std::shared_ptr<FakeMailbox> api = std::make_shared<FakeMailbox>();
  Result<std::shared_ptr<MailboxApi>> client() override { return std::shared_ptr<MailboxApi>(api); }
};

// The roster seam: a verified roster of this device and one other, and the
// account's fields.
class FakeRoster final : public AccountServer {
 public:
  VerifiedRoster roster;
  SyncedFieldMap fields;
  int passes = 0;
  Status check_client() override { return {}; }
  boost::asio::awaitable<ServerResult<VerifiedRoster>> fetch_verified_roster(DeviceCredentials,
                                                                             std::array<std::uint8_t, 32>) override {
    co_return roster;
  }
  boost::asio::awaitable<ServerResult<SyncedFieldMap>> field_sync_pass(std::string, std::string, crypto::SecretKey32,
                                                                       SyncedFieldMap, std::int64_t) override {
    ++passes;
    // Returns the whole field map, whatever map the caller passed in, so a change a test makes to
    // the fields is seen at the next pass.
    co_return fields;
  }
};

class FakeMailboxServiceContext final : public MailboxContext {
 public:
  // Holds the secrets the service works with: the device's own key secret opens items sealed to
  // this device, and the account seed yields a second secret for items sealed to the account.
  std::optional<MailboxIdentity> identity() override {
    MailboxIdentity id;
    id.account_id = kAccount;
    id.device_id = kDevice;
    id.device_seed = kDeviceKeys.seed;
    id.account_seed = kAccountKeys.seed;
    id.account_pub = kAccountKeys.public_key;
    id.x25519_secret = kOwnX.secret;
    id.local_secret = crypto::SecretKey32(std::array<std::uint8_t, 32>{9, 9, 9});
    return id;
  }
  // Translates one made-up reference and returns other text unchanged, so plain device ids pass
  // through.
  std::string resolve_device_ref(const std::string& text) override {
    return text == "other-by-key" ? kOther : text;
  }
};

// Where the final word of an upload taken up again went.
class FakeNotices final : public UploadNotices {
 public:
  // Null unless a test sets it. A resumed upload then has nobody to tell of its progress, and
  // finished() alone reports how it ended.
  std::shared_ptr<TransferEventListener> to;
  std::vector<std::string> finished_items;
  std::vector<Status> outcomes;
  std::shared_ptr<TransferEventListener> listener() override { return to; }
  // Both vectors grow by one per call, so the same index in each belongs to the same upload.
  void finished(const UploadTag&, const std::string& item, const Status& outcome) override {
    finished_items.push_back(item);
    outcomes.push_back(outcome);
  }
};

// A device's key as it publishes it: the key, and the account's word for it.
void publish(SyncedFieldMap& fields, const std::string& device, const crypto::PublicKey32& key,
             const crypto::SecretKey32& signer = kAccountKeys.seed) {
  // Writes two fields, both with the device as their writer. The vouch is made over device id and
  // key together, so neither can be exchanged without it ceasing to fit. Another signer gives a
  // vouch that has to be rejected.
  fields["x25519." + device] = SyncedField{device, nlohmann::json(encoding::base64_encode(key))};
  fields["x25519sig." + device] =
      SyncedField{device, nlohmann::json(crypto::mailbox::vouch_value(device, key, signer.span()))};
}

const crypto::SecretKey32 kAccountSeed{kAccountKeys.seed};

// Keeps the events as text in the order they came, so a test can compare the whole course of a
// transfer with one vector. Offsets are kept apart, since their number is not fixed, and the
// events with empty bodies are not looked at.
class RecordingListener final : public TransferEventListener {
 public:
  std::vector<std::string> seen;
  std::vector<std::uint64_t> offsets;
  void on_progress(TransferProgress p) override { offsets.push_back(p.committed_offset); }
  void on_path_dropped(std::string s, std::string) override { seen.push_back("dropped " + s); }
  void on_path_restored(std::string s, std::string, std::uint64_t at) override {
    seen.push_back(fmt::format("restored {} at {}", s, at));
  }
  void on_bytes_sent(std::string, std::string, std::uint64_t) override {}
  void on_file_completed(std::string s, std::string f) override { seen.push_back("done " + s + " " + f); }
  void on_session_failed(std::string s, PnError e) override { seen.push_back("failed " + s + " " + e.display()); }
  void on_transfer_blocked(std::string, std::string, bool) override {}
  void on_transfer_resumed(std::string, std::uint64_t) override {}
  void on_guided_step(std::string, GuidedStep) override {}
  void on_transfer_cancelled(std::string, bool) override {}
};

struct Fixture {
  std::shared_ptr<Clock> clock;
  std::shared_ptr<SafeRuntime> runtime;
  std::shared_ptr<FakeServer> server = std::make_shared<FakeServer>();
  std::shared_ptr<FakeRoster> roster = std::make_shared<FakeRoster>();
  std::shared_ptr<FakeNotices> notices = std::make_shared<FakeNotices>();
  test::TempDir dir;
  // Delays of milliseconds, so tests with real failures end quickly. make_service copies the
  // policy, so a test that changes it has to build a new service afterwards.
  RetryPolicy retry{std::chrono::milliseconds(1), std::chrono::milliseconds(4), std::chrono::milliseconds(40)};
  std::shared_ptr<MailboxService> service;

  explicit Fixture(std::shared_ptr<Clock> c = system_clock())
      : clock(std::move(c)), runtime(*SafeRuntime::build(RuntimeOptions{.worker_threads = 1, .clock = clock})) {
    // The other device must be in the roster and have a vouched key, or there would be nothing to
    // seal to. The roster, the keys and the server's clock are set before the service starts.
    roster->roster.devices = {VerifiedDevice{kDevice, "this", "desktop", {}, 0},
                              VerifiedDevice{kOther, "other", "laptop", {}, 0}};
    publish(roster->fields, kOther, kOtherX.public_key);
    publish(roster->fields, kDevice, kOwnX.public_key);
    server->api->clock = clock;
    service = make_service();
    service->start();
  }
  // A service over the same journal, as the next start of the program builds it.
  std::shared_ptr<MailboxService> make_service(std::chrono::milliseconds resume_after = std::chrono::hours(24)) {
    // The default of 24 hours keeps the journal from being taken up again during an ordinary test;
    // the restart tests pass 1 ms. Server, roster, notices and journal directory are shared by the
    // services built here, which is what lets a second one go on where the first stopped.
    MailboxParts p{clock, runtime, std::make_shared<FakeMailboxServiceContext>(), server, roster};
    // Only the friend's items are checked under its pinned key.
    auto peers = std::make_shared<test::FakePeers>();
    peers->friend_account_keys[kFriend] = kFriendAccount.public_key;
    p.keys = peers;
    p.storage = std::make_shared<platform::posix::FileStorage>(dir.path());
    p.journal_dir = dir / "journal";
    p.parts_file = dir / "parts.json";
    p.notices = notices;
    p.retry = retry;
    p.resume_after = resume_after;
    return std::make_shared<MailboxService>(std::move(p));
  }
  FakeMailbox& api() { return *server->api; }
  OpsEnv env() { return OpsEnv{clock, runtime, retry}; }
  ServerAuth auth() { return ServerAuth{kAccount, kDevice, kDeviceKeys.seed}; }
  Result<UploadResult> upload(const MailboxEnvelope& env, std::string to_device,
                              std::optional<UploadBatch> batch = std::nullopt,
                              std::shared_ptr<TransferEventListener> listener = nullptr) {
    UploadRequest r;
    r.to_account = kAccount;
    r.to_device = std::move(to_device);
    r.batch = std::move(batch);
    r.tag.file_name = "a.bin";
    r.listener = std::move(listener);
    return service->upload(env, std::move(r));
  }
  // Sorted, because a directory is listed in no particular order. A journal directory that does
  // not exist counts as empty.
  std::vector<std::string> journal_files() {
    std::vector<std::string> out;
    if (std::filesystem::exists(dir / "journal"))
      for (const auto& e : std::filesystem::directory_iterator(dir / "journal")) out.push_back(e.path().filename());
    std::sort(out.begin(), out.end());
    return out;
  }

  // An envelope of `size` bytes for this device's own key, uploaded and listed.
  MailboxItem uploaded(std::size_t size, std::vector<std::uint8_t>* data_out = nullptr) {
    // Goes through the real upload, so the item is what the service itself makes. The request log
    // is cleared at the end, and a test then sees only the requests of its own download.
    const auto data = pattern(size);
    write_file(dir / "src", data);
    auto env = build_whole_file(dir / "src", kOwnX.public_key, "report.pdf", "application/pdf", kDevice, kAccountSeed);
    // EXPECT and not ASSERT: the fatal form returns without a value and can be used only in
    // functions that return void.
    EXPECT_TRUE(env) << env.error().display();
    auto up = upload(*env, kDevice);
    EXPECT_TRUE(up) << up.error().display();
    if (data_out) *data_out = data;
    auto listed = service->list();
    EXPECT_TRUE(listed && !listed->empty());
    api().requests.clear();
    return listed->back();
  }
};

TEST(MailboxUpload, ADroppedPutResumesAfterTheAckedPrefix) {
  Fixture f;
  test::LogCapture logs;
  write_file(f.dir / "src", pattern(600'000));  // 3 data blocks of 262144
  auto env =
      build_whole_file(f.dir / "src", kOtherX.public_key, "a.bin", "application/octet-stream", kDevice, kAccountSeed);
  ASSERT_TRUE(env);
  // 600,000 bytes fill two blocks of 262,144 and leave 75,712 for a third; block 0, which holds
  // the metadata, makes four.
  ASSERT_EQ(env->block_count, 4u);
  f.api().put_failures[2] = 1;
  auto up = f.upload(*env, kOther);
  ASSERT_TRUE(up) << up.error().display();
  EXPECT_EQ(up->item_id, "mb-1");
  EXPECT_EQ(up->expires_at, 5000);
  // Only the dropped block goes again; the others once each, the finalize last.
  auto sent = f.api().requests;
  EXPECT_EQ(sent.front(), "create");
  EXPECT_EQ(sent.back(), "finalize");
  // The create and the finalize have been checked at their ends of the log. Sorting leaves the
  // order of the puts between them open.
  std::sort(sent.begin(), sent.end());
  EXPECT_EQ(sent, (std::vector<std::string>{"create", "finalize", "put 0", "put 1", "put 2", "put 2", "put 3"}));
  auto lines = logs.with_message("mailbox upload interrupted — resuming from the acked prefix");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].target, "pn::svc::mailbox");
  // Blocks 0 and 1 stand before the dropped one, so two are acknowledged without a gap. Block 3
  // lies behind the gap and is not part of that number, yet it too is put only once.
  EXPECT_EQ(lines[0].field("acked"), "2");
  EXPECT_EQ(lines[0].field("item"), "mb-1");
  EXPECT_TRUE(f.api().bad_signatures.empty());
  const auto& create = f.api().items["mb-1"].create;
  EXPECT_EQ(create["to_account"], kAccount);
  EXPECT_EQ(create["to_device"], kOther);
  EXPECT_EQ(create["size_bytes"], env->wire_size);
  // On the wire a full block is 20 bytes longer than the 262,144 bytes of file data it carries.
  EXPECT_EQ(create["block_size"], 262'164);
  EXPECT_EQ(create["block_count"], 4);
  EXPECT_EQ(create["file_hash"], env->envelope_hash);
  EXPECT_EQ(create["ttl_seconds"], 0);
  // Without a batch the two keys are absent and not null.
  EXPECT_FALSE(create.contains("batch_ref"));
  EXPECT_FALSE(create.contains("batch_total"));
  // Arrived: the journal keeps nothing of it.
  EXPECT_EQ(f.journal_files(), std::vector<std::string>{});
  // What the server holds is the envelope, block for block.
  for (std::uint32_t k = 0; k < env->block_count; ++k) {
    auto b = envelope_block(*env, k);
    EXPECT_EQ(f.api().items["mb-1"].blocks[k], std::string(b->begin(), b->end())) << k;
  }
}

TEST(MailboxUpload, FailuresThatEndTheUpload) {
  struct Case {
    const char* what;
    int transport_failures;
    std::optional<ServerApiError> refusal;
    bool put_again;  // whether block 1 went more than once
    std::string error;
    std::vector<std::string> journal;  // what is left to take up again
  };
  // The two cases differ in what they leave behind. An outage may end, so the journal keeps the
  // upload; a refusal is final, so nothing is kept and the block is not tried again.
  const Case cases[] = {
      {"a server away for longer than the outage budget", 1'000'000, std::nullopt, true,
       "transport error: mailbox upload paused (it goes on by itself once the account server answers again, and "
       "the transfer history tells when it has arrived): connection reset",
       {"mb-1.b0", "mb-1.json"}},
      {"a quota refusal, no pause and no second attempt", 0,
       ServerApiError::of(ServerApiError::Kind::QuotaExceeded, "over"), false, "internal error: mailbox quota: over",
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Fixture f;
    write_file(f.dir / "src", pattern(300'000));
    auto env = build_whole_file(f.dir / "src", kOtherX.public_key, "a.bin", "x/y", kDevice, kAccountSeed);
    ASSERT_TRUE(env);
    // Block 1 is the first that carries file data: 300,000 bytes make two data blocks after block
    // 0. Either failure therefore strikes after block 0 has been acknowledged.
    if (c.transport_failures) f.api().put_failures[1] = c.transport_failures;
    if (c.refusal) f.api().put_refusal = std::pair{std::int64_t{1}, *c.refusal};
    auto up = f.upload(*env, kOther, UploadBatch{"ref", 3});
    ASSERT_FALSE(up);
    const auto& sent = f.api().requests;
    EXPECT_EQ(sent.front(), "create");
    // However often block 1 is tried, the acknowledged block 0 is not sent again.
    EXPECT_EQ(std::count(sent.begin(), sent.end(), "put 0"), 1);
    EXPECT_EQ(std::count(sent.begin(), sent.end(), "put 1") > 1, c.put_again);
    EXPECT_EQ(std::count(sent.begin(), sent.end(), "finalize"), 0);
    EXPECT_NE(up.error().display().find(c.error), std::string::npos) << up.error().display();
    EXPECT_FALSE(f.api().items["mb-1"].finalized);
    EXPECT_EQ(f.api().items["mb-1"].create["batch_ref"], "ref");
    EXPECT_EQ(f.api().items["mb-1"].create["batch_total"], 3);
    EXPECT_EQ(f.journal_files(), c.journal);
  }
}

TEST(MailboxUpload, ASourceDeletedAfterTheCreateEndsWithItsError) {
  Fixture f;
  write_file(f.dir / "src", pattern(300'000));
  auto env = build_whole_file(f.dir / "src", kOtherX.public_key, "a.bin", "x/y", kDevice, kAccountSeed);
  ASSERT_TRUE(env);
  // The envelope is already built. The upload reads the file again for its data blocks, so the
  // loss is met only then.
  std::filesystem::remove(f.dir / "src");
  auto up = f.upload(*env, kOther);
  ASSERT_FALSE(up);
  EXPECT_EQ(up.error().kind(), ErrorKind::Io);
  EXPECT_TRUE(up.error().message().starts_with("open source: ")) << up.error().message();
  // Block 0 comes out of the envelope and needs no source file, so it still goes; the first data
  // block is where the upload ends.
  EXPECT_EQ(f.api().requests, (std::vector<std::string>{"create", "put 0"}));
  // It can never be finished: nothing is kept to take it up again.
  EXPECT_EQ(f.journal_files(), std::vector<std::string>{});
}

TEST(MailboxUpload, ATenSecondOutageIsWaitedOutAndTheItemArrivesWhole) {
  auto clock = std::make_shared<ManualClock>();
  Fixture f(clock);
  // The running service has a copy of the short delays, so it is stopped and replaced by one built
  // with the default policy.
  f.retry = RetryPolicy{};  // as the program runs
  f.service->async_stop();
  f.service = f.make_service();
  f.service->start();
  write_file(f.dir / "src", pattern(600'000));
  auto env = build_whole_file(f.dir / "src", kOtherX.public_key, "a.bin", "x/y", kDevice, kAccountSeed);
  ASSERT_TRUE(env);
  const std::int64_t t0 = clock->monotonic_ms();
  f.api().put_failures[2] = 1;  // the connection drops at block 2 ...
  f.api().down_until_ms = 0;
  auto listener = std::make_shared<RecordingListener>();
  std::atomic<bool> done{false};
  std::optional<Result<UploadResult>> up;
  // The upload blocks its caller until it ends, so it gets a thread of its own while this one
  // moves the clock.
  std::thread sender([&] {
    up = f.upload(*env, kOther, std::nullopt, listener);
    done = true;
  });
  // ... and the server stays away for 10 s from there on. Virtual time
  // moves whenever the upload waits (the journal's resumer sleeps too).
  while (f.api().requests.size() < 4) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // Set after four requests, the create and three puts, so the upload is well under way when the
  // server goes. Set at the start, it would have hit the first blocks as well.
  f.api().down_until_ms = t0 + 10'000;
  for (int i = 0; i < 100'000 && !done; ++i) {
    // Time moves only while two sleepers wait, the upload and the resumer. With fewer, the upload
    // is still working, and the loop gives it a moment of real time instead of running the clock
    // ahead of it.
    if (clock->sleepers() >= 2) clock->advance(std::chrono::milliseconds(250));
    else std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  sender.join();
  ASSERT_TRUE(*up) << up->error().display();
  EXPECT_TRUE(f.api().items["mb-1"].finalized);
  for (std::uint32_t k = 0; k < env->block_count; ++k) {
    auto b = envelope_block(*env, k);
    EXPECT_EQ(f.api().items["mb-1"].blocks[k], std::string(b->begin(), b->end())) << k;
  }
  // Waited out, not given up: pauses of 0.5, 1, 2, 4 and 8 s.
  EXPECT_GE(clock->monotonic_ms() - t0, 10'000);
  // The first four pauses come to 7.5 s, when the server is still away; the fifth brings the sum
  // to 15.5 s, which lies between the two bounds.
  EXPECT_LT(clock->monotonic_ms() - t0, 20'000);
  // One drop and one return are told, however many attempts lie between them. The offset counts
  // bytes of the file: blocks 0 and 1 were acknowledged, and of these only block 1 carries file
  // data, 262,144 bytes.
  EXPECT_EQ(listener->seen, (std::vector<std::string>{"dropped mb-1", "restored mb-1 at 262144"}));
  ASSERT_FALSE(listener->offsets.empty());
  // The last offset is the size of the file, not the larger size on the wire.
  EXPECT_EQ(listener->offsets.back(), 600'000u);
  EXPECT_EQ(f.journal_files(), std::vector<std::string>{});
}

TEST(MailboxUpload, AnUploadCutShortGoesOnFromTheJournalAtTheNextStart) {
  Fixture f;
  auto listener = std::make_shared<RecordingListener>();
  f.notices->to = listener;
  // Five bytes short of 40 full blocks, so the last block is a short one; with block 0 there are
  // 41.
  const auto data = pattern(40 * 262'144 - 5);  // 40 data blocks
  write_file(f.dir / "src", data);
  auto env = build_whole_file(f.dir / "src", kOtherX.public_key, "a.bin", "x/y", kDevice, kAccountSeed);
  ASSERT_TRUE(env);
  ASSERT_EQ(env->block_count, 41u);
  // The server goes away at block 20 and does not come back while this run lasts.
  f.api().put_failures[20] = 1'000'000;
  auto up = f.upload(*env, kOther);
  ASSERT_FALSE(up);
  EXPECT_EQ(f.journal_files(), (std::vector<std::string>{"mb-1.b0", "mb-1.json"}));
  EXPECT_EQ(f.journal_files().size(), 2u);
  // The first service is stopped before the second is built, so two never work on the same
  // journal.
  f.service->async_stop();

  // The next start, the server back: the journal's upload goes on after the
  // blocks it knew acknowledged, and its final word goes to the history.
  f.api().put_failures.clear();
  f.api().requests.clear();
  auto next = f.make_service(std::chrono::milliseconds(1));
  next->start();
  // The upload goes on in the background, so the test waits for its final notice, for 5000 rounds
  // of at least a millisecond.
  for (int i = 0; i < 5000 && f.notices->finished_items.empty(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  next->async_stop();
  ASSERT_EQ(f.notices->finished_items, std::vector<std::string>{"mb-1"});
  EXPECT_TRUE(f.notices->outcomes[0]) << f.notices->outcomes[0].error().display();
  ASSERT_FALSE(f.api().requests.empty());
  // The journal's acknowledged part ends before block 16, although the failure came at block 20.
  // Blocks from there on are put again, which is harmless, as a put replaces what the server has.
  // No create is sent, since the item exists already.
  EXPECT_EQ(f.api().requests.front(), "put 16");
  EXPECT_EQ(f.api().requests.back(), "finalize");
  EXPECT_TRUE(f.api().items["mb-1"].finalized);
  for (std::uint32_t k = 0; k < env->block_count; ++k) {
    auto b = envelope_block(*env, k);
    EXPECT_EQ(f.api().items["mb-1"].blocks[k], std::string(b->begin(), b->end())) << k;
  }
  // Nothing follows the last space because the file id is empty; this upload was given none.
  EXPECT_EQ(listener->seen, std::vector<std::string>{"done mb-1 "});
  EXPECT_EQ(f.journal_files(), std::vector<std::string>{});
  EXPECT_EQ(f.api().items.size(), 1u);  // no second item
}

TEST(MailboxUpload, AJournaledUploadWhoseFileChangedIsGivenUpInWords) {
  Fixture f;
  const auto data = pattern(40 * 262'144 - 5);
  write_file(f.dir / "src", data);
  auto env = build_whole_file(f.dir / "src", kOtherX.public_key, "a.bin", "x/y", kDevice, kAccountSeed);
  ASSERT_TRUE(env);
  f.api().put_failures[20] = 1'000'000;
  ASSERT_FALSE(f.upload(*env, kOther));
  f.service->async_stop();
  auto changed = data;
  // Data block 1 starts at byte 0, so byte 30 × 262,144 is the first of block 31, the number in
  // the message below. The length stays the same, so only the content can give the change away,
  // and the block lies beyond the part already acknowledged.
  changed[30 * 262'144] ^= 1;
  write_file(f.dir / "src", changed);

  f.api().put_failures.clear();
  auto next = f.make_service(std::chrono::milliseconds(1));
  next->start();
  for (int i = 0; i < 5000 && f.notices->finished_items.empty(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  next->async_stop();
  // The failure is reported the same way as a success, through finished(), and the journal then
  // drops the upload so that it is not tried at each start.
  ASSERT_EQ(f.notices->finished_items, std::vector<std::string>{"mb-1"});
  ASSERT_FALSE(f.notices->outcomes[0]);
  EXPECT_EQ(f.notices->outcomes[0].error().message(),
            "source file changed during transfer (block 31 differs from the envelope)");
  EXPECT_FALSE(f.api().items["mb-1"].finalized);
  EXPECT_EQ(f.journal_files(), std::vector<std::string>{});
}

TEST(MailboxDownload, AFlippedByteFailsThenTheNextDownloadResumesAndCompletes) {
  Fixture f;
  std::vector<std::uint8_t> data;
  const auto item = f.uploaded(9 * 262'144 + 1000, &data);  // 10 data blocks, 11 in all
  ASSERT_EQ(item.block_count, 11);
  const auto part = f.dir / "x.pnpart";
  // Block 3 on the wire is the third block of the file, since block 0 holds the metadata.
  f.api().flip_once = 3;
  auto first = f.service->download(item, part, Completion::Complete);
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().display(), "verification failed: AEAD tag verification failed");
  // Later blocks were on their way, or being opened, while the third was
  // checked (eight at most).
  const auto& asked = f.api().requests;
  ASSERT_GE(asked.size(), 4u);
  EXPECT_EQ(std::vector<std::string>(asked.begin(), asked.begin() + 4),
            (std::vector<std::string>{"get 0", "get 1", "get 2", "get 3"}));
  // Four requests up to the damaged block and at most eight beyond it.
  EXPECT_LE(asked.size(), 12u);
  // The two blocks before the damaged one are in the part file (a later one
  // may have been written ahead of it: the resume's re-hash finds the gap).
  const auto kept = read_file(part);
  ASSERT_GE(kept.size(), 2u * 262'144);
  // Block 1 is written at offset 0 of the part file, so the two good blocks are its first 524,288
  // bytes.
  EXPECT_TRUE(std::equal(kept.begin(), kept.begin() + 2 * 262'144, data.begin()));

  f.api().requests.clear();
  auto second = f.service->download(item, part, Completion::Complete);
  ASSERT_TRUE(second) << second.error().display();
  // Block 0 is asked for anew at each download, as the part file holds file data only. Blocks 1
  // and 2 pass the check against it and are skipped; 3 to 10 are fetched, then the item is
  // completed.
  std::vector<std::string> want{"get 0"};
  for (int k = 3; k <= 10; ++k) want.push_back(fmt::format("get {}", k));
  want.push_back("complete " + item.item_id);
  EXPECT_EQ(f.api().requests, want);
  EXPECT_EQ(read_file(part), data);
  EXPECT_EQ(second->filename, "report.pdf");
  EXPECT_EQ(second->from_device, kDevice);
  EXPECT_EQ(second->file_offset, 0u);
  EXPECT_TRUE(f.api().bad_signatures.empty());
}

TEST(MailboxDownload, ADamagedPartFile) {
  Fixture f;
  std::vector<std::uint8_t> data;
  const auto item = f.uploaded(9 * 262'144 + 1000, &data);
  const auto part = f.dir / "x.pnpart";
  // Three good blocks with the third damaged: two kept, fetched again from the third.
  std::vector<std::uint8_t> prefix(data.begin(), data.begin() + 3 * 262'144);
  // Byte 524,298 lies in the third block of the file, so the first two still pass their check.
  prefix[2 * 262'144 + 10] ^= 0x80;
  write_file(part, prefix);
  // Leave keeps the item on the server, which the second half of the test needs to download it
  // again.
  auto resumed = f.service->download(item, part, Completion::Leave);
  ASSERT_TRUE(resumed) << resumed.error().display();
  EXPECT_EQ(f.api().requests.size(), 9u);  // block 0, then 3 to 10; no completion
  EXPECT_EQ(f.api().requests[1], "get 3");
  EXPECT_EQ(read_file(part), data);

  // The first block damaged: nothing of the file can be trusted.
  prefix[5] ^= 0x01;
  write_file(part, prefix);
  f.api().requests.clear();
  auto broken = f.service->download(item, part, Completion::Complete);
  ASSERT_FALSE(broken);
  // The message counts the blocks of the file from 0, while in the requests block 0 is the
  // metadata and the file starts at 1. Byte 5 is in that first block, so no good beginning is left
  // to go on from, and the download ends instead of starting over.
  EXPECT_EQ(broken.error(), PnError::verification_failed("prefix re-hash failed at block 0 (partial file corrupt)"));
  EXPECT_EQ(f.api().requests, (std::vector<std::string>{"get 0"}));
}

TEST(MailboxDownload, TheBlockCapAndTheUnwrapKeys) {
  Fixture f;
  MailboxItem big;
  big.item_id = "mb-9";
  big.from_account = kAccount;
  // One above the cap. The count in the listing is enough to refuse the item, so not even block 0
  // is fetched.
  big.block_count = kClientBlockCap + 1;
  auto refused = f.service->download(big, f.dir / "p", Completion::Complete);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), PnError::invalid_argument("mailbox item block_count 524289 exceeds client cap"));
  EXPECT_TRUE(f.api().requests.empty());

  // An envelope wrapped to the account key opens with the account's second secret.
  write_file(f.dir / "src", pattern(100));
  // This secret is derived from the account seed, so a device that has the seed can open what is
  // sealed to the account. The fake identity hands over just the seed, and the service has to
  // derive the secret itself.
  const auto account_x = crypto::x25519_from_secret(crypto::mailbox::account_unwrap_secret(kAccountKeys.seed));
  auto env = build_friend_file(f.dir / "src", account_x.public_key, "f.txt", "",
                               EnvelopeGroup{std::string(32, 'b'), "Club"}, 0, "", kAccountSeed);
  ASSERT_TRUE(env);
  // An empty device: the item is for the account and not for one device of it.
  ASSERT_TRUE(f.upload(*env, ""));
  auto listed = f.service->list();
  auto got = f.service->download(listed->back(), f.dir / "q", Completion::Complete);
  ASSERT_TRUE(got) << got.error().display();
  EXPECT_EQ(got->group_id, std::string(32, 'b'));
  EXPECT_EQ(got->group_name, "Club");
  EXPECT_EQ(read_file(f.dir / "q"), pattern(100));

  // Wrapped to a key this device does not hold.
  ASSERT_TRUE(f.upload(*build_whole_file(f.dir / "src", kOtherX.public_key, "f", "m", kDevice, kAccountSeed), ""));
  // Neither the device's secret nor the account's fits. An AEAD cannot tell a wrong key from
  // damaged data, so the error says no more than that the opening failed.
  auto foreign = f.service->download(f.service->list()->back(), f.dir / "r", Completion::Complete);
  ASSERT_FALSE(foreign);
  EXPECT_EQ(foreign.error(), PnError::verification_failed("AEAD open failed"));
}

TEST(MailboxDownload, OnlyAnItemItsAccountSignedIsTakenAndNothingElseReachesTheDisk) {
  struct Case {
    const char* what;
    std::string listed_from;
    std::optional<crypto::SecretKey32> signer;
    std::string error;  // empty: taken
    bool fetched;       // whether block 0 was asked for at all
  };
  // The error names the expected signer by the SHA-256 of its public key in hex. In this test that
  // is another string than the label used in the listing.
  const std::string own_id = encoding::to_hex(crypto::sha256(kAccountKeys.public_key));
  const std::string friend_id = encoding::to_hex(crypto::sha256(kFriendAccount.public_key));
  // The listing names a sender and the signature proves one, and the cases vary the two
  // separately. A sender that is neither this account nor a friend has no key to check against, so
  // nothing is fetched. In the other refusals block 0 is needed first, because the proof has to be
  // looked for there.
  const Case cases[] = {
      {"this account's", kAccount, kAccountSeed, "", true},
      {"a friend's under its pinned key", kFriend, crypto::SecretKey32(kFriendAccount.seed), "", true},
      {"no proof at all", kAccount, std::nullopt,
       "verification failed: mailbox item carries no proof of its sender (item mb-1); refused, nothing saved", true},
      {"listed as this account's, written by another", kAccount, crypto::SecretKey32(kStrangerAccount.seed),
       "verification failed: mailbox item is not signed by account " + own_id + " (item mb-1); refused, nothing saved",
       true},
      {"listed as the friend's, written by this account", kFriend, kAccountSeed,
       "verification failed: mailbox item is not signed by account " + friend_id +
           " (item mb-1); refused, nothing saved",
       true},
      {"an account that is no friend", std::string(64, '7'), crypto::SecretKey32(kStrangerAccount.seed),
       "verification failed: mailbox item mb-1 comes from account " + std::string(64, '7') +
           ", which is neither this account nor a friend; refused, nothing saved",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Fixture f;
    const auto data = pattern(3 * 262'144 + 7);
    write_file(f.dir / "src", data);
    // Filled in by hand because the signer may be left empty here, which gives an envelope without
    // proof.
    EnvelopeSource src;
    src.path = f.dir / "src";
    src.recipient_key = kOwnX.public_key;
    src.filename = "invoice.pdf";
    src.mime = "application/pdf";
    src.from_device = kOther;
    src.length = data.size();
    src.signer = c.signer;
    auto env = build_envelope(src);
    ASSERT_TRUE(env);
    ASSERT_TRUE(f.upload(*env, kDevice));
    // Set before the listing is read, since list() copies it into the item that is handed to the
    // download.
    f.api().from_account = c.listed_from;
    auto item = f.service->list()->back();
    f.api().requests.clear();
    const auto part = f.dir / "x.pnpart";
    auto got = f.service->download(item, part, Completion::Complete);
    if (c.error.empty()) {
      ASSERT_TRUE(got) << got.error().display();
      EXPECT_EQ(read_file(part), data);
      EXPECT_EQ(f.api().requests.back(), "complete mb-1");
      continue;
    }
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().display(), c.error);
    // The sender is checked before the first write, so a refused item does not leave even an empty
    // part file.
    EXPECT_FALSE(std::filesystem::exists(part));
    EXPECT_EQ(f.api().requests, c.fetched ? std::vector<std::string>{"get 0"} : std::vector<std::string>{});
  }
}

TEST(MailboxDownload, AListingThatDisagreesWithItsMetadataLeavesNoPartFile) {
  Fixture f;
  auto item = f.uploaded(3 * 262'144);
  // Three full blocks and block 0 make 4. A count of 5 would stand for four data blocks, which the
  // metadata in block 0 contradicts.
  item.block_count = 5;  // the envelope holds 3 data blocks
  const auto part = f.dir / "x.pnpart";
  auto got = f.service->download(item, part, Completion::Complete);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), PnError::protocol("mailbox item block_count 5 does not match its 3 data blocks"));
  EXPECT_FALSE(std::filesystem::exists(part));
  EXPECT_EQ(f.api().requests, std::vector<std::string>{"get 0"});
}

TEST(MailboxDownload, DecliningABatchStopsAtTheFirstFailedCompletion) {
  Fixture f;
  f.uploaded(10);
  f.uploaded(10);
  f.uploaded(10);
  f.api().complete_refusals = {"mb-2"};
  // The completions go out one by one in the order given. The refusal of mb-2 ends the run, so
  // mb-1 is gone while mb-3 has not been asked about and stays.
  auto declined = f.service->decline({"mb-1", "mb-2", "mb-3"});
  ASSERT_FALSE(declined);
  EXPECT_EQ(declined.error().display(), "internal error: mailbox item not found: mb-2 [E-5505]");
  EXPECT_EQ(f.api().requests, (std::vector<std::string>{"complete mb-1", "complete mb-2"}));
  EXPECT_FALSE(f.api().items.contains("mb-1"));
  EXPECT_TRUE(f.api().items.contains("mb-3"));
}

TEST(MailboxRecipients, OnlyCanonicalKeysTheDeviceWroteItselfAndTheAccountVouchedFor) {
  const std::array<std::uint8_t, 32> key{1, 2, 3};
  const std::string b64 = encoding::base64_encode(key);
  std::array<std::uint8_t, 31> short_key{};
  // A key whose standard form holds "+" and "/", written the URL-safe way.
  std::array<std::uint8_t, 32> odd{};
  // Three bytes of 0xfb, cut into groups of six bits, give 62, 63, 47 and 59, in base64 "+/v7", so
  // both characters that the URL-safe form replaces do occur.
  odd.fill(0xfb);
  std::string url = encoding::base64_encode(odd);
  std::replace(url.begin(), url.end(), '+', '-');
  std::replace(url.begin(), url.end(), '/', '_');
  const std::string d1(64, '1');
  const std::string good_vouch = crypto::mailbox::vouch_value(d1, key, kAccountKeys.seed.span());
  // Unvouched means that a key was found but not confirmed. With No the device is in neither
  // result, as if it had published nothing.
  enum class Kept { Vouched, Unvouched, No };
  struct Case {
    const char* what;
    std::string name, writer;
    nlohmann::json value;
    Kept kept;
    // A correct vouch unless the case says otherwise, so each row departs from the good one in a
    // single respect.
    std::optional<SyncedField> vouch = SyncedField{std::string(64, '1'), good_vouch};
  };
  const crypto::PublicKey32 other_key{9};
  // The rows that end in No break the key field itself, and there even a good vouch does not help.
  // 32 bytes take 44 characters of base64 with one = at the end, so a cut to 43 removes just that;
  // the last row lacks the dot in the field name.
  const Case cases[] = {
      {"its own key, vouched for", "x25519." + d1, d1, b64, Kept::Vouched},
      {"no word of the account", "x25519." + d1, d1, b64, Kept::Unvouched, std::nullopt},
      {"the word written by another device", "x25519." + d1, d1, b64, Kept::Unvouched, SyncedField{kOther, good_vouch}},
      {"another account's word", "x25519." + d1, d1, b64, Kept::Unvouched,
       SyncedField{d1, crypto::mailbox::vouch_value(d1, key, kStrangerAccount.seed.span())}},
      {"the word for another key", "x25519." + d1, d1, b64, Kept::Unvouched,
       SyncedField{d1, crypto::mailbox::vouch_value(d1, other_key, kAccountKeys.seed.span())}},
      {"the word for another device", "x25519." + d1, d1, b64, Kept::Unvouched,
       SyncedField{d1, crypto::mailbox::vouch_value(kOther, key, kAccountKeys.seed.span())}},
      {"a word that is not base64 of 64 bytes", "x25519." + d1, d1, b64, Kept::Unvouched, SyncedField{d1, "AAAA"}},
      {"written by another device", "x25519." + d1, kOther, b64, Kept::No},
      {"a revoked device", "x25519." + kOther, kOther, b64, Kept::No},
      {"31 bytes", "x25519." + d1, d1, encoding::base64_encode(short_key), Kept::No},
      {"URL-safe characters", "x25519." + d1, d1, url, Kept::No},
      {"without its final =", "x25519." + d1, d1, b64.substr(0, 43), Kept::No},
      {"not a string", "x25519." + d1, d1, nlohmann::json::array(), Kept::No},
      {"another field", "x25519" + d1, d1, b64, Kept::No},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    SyncedFieldMap fields{{c.name, SyncedField{c.writer, c.value}}};
    if (c.vouch) fields["x25519sig." + d1] = *c.vouch;
    // d1 is the only device passed as current, which is what makes kOther count as revoked in its
    // row.
    auto keys = published_recipient_keys(fields, {d1}, kAccountKeys.public_key);
    EXPECT_EQ(keys.vouched.size(), c.kept == Kept::Vouched ? 1u : 0u);
    EXPECT_EQ(keys.unvouched.size(), c.kept == Kept::Unvouched ? 1u : 0u);
    if (c.kept == Kept::Vouched) EXPECT_EQ(keys.vouched.at(d1), key);
  }
}

TEST(MailboxSend, ToAnOwnDeviceByIdOrByItsKey) {
  Fixture f;
  write_file(f.dir / "IMG.JPG", pattern(5000));
  // The context turns this reference into the id of the other device. The item must then be
  // addressed to that id and sealed to its published key.
  auto sent = f.service->send_to_own_device("other-by-key", f.dir / "IMG.JPG", "IMG.JPG", "image/jpeg");
  ASSERT_TRUE(sent) << sent.error().display();
  EXPECT_EQ(*sent, "mb-1");
  const auto& item = f.api().items["mb-1"];
  EXPECT_TRUE(item.finalized);
  EXPECT_EQ(item.create["to_device"], kOther);
  EXPECT_EQ(item.create["to_account"], kAccount);
  // Block 0 opens with the recipient's secret.
  const std::string& b0 = item.blocks.at(0);
  // The other device's secret is the only one offered, so a success shows to whom the block was
  // sealed.
  auto opened = open_block0(crypto::as_bytes(b0), std::vector<crypto::SecretKey32>{kOtherX.secret});
  ASSERT_TRUE(opened);
  EXPECT_EQ(opened->filename, "IMG.JPG");
  EXPECT_EQ(opened->mime, "image/jpeg");
  EXPECT_EQ(opened->from_device, kDevice);
}

TEST(MailboxSend, NoKeyToSealTo) {
  // Two different errors: no usable key was found, or a key is there but the account's word for it
  // is missing or does not fit. The second must not be reported as a key that is merely absent.
  const PnError none = PnError::invalid_argument("no published recipient key for device " + kOther);
  const PnError unvouched = PnError::verification_failed(
      "the mailbox key published for device " + kOther +
      " is not vouched for by this account (the server could have chosen it); nothing was sealed");
  struct Case {
    const char* what;
    std::function<void(FakeRoster&)> change;
    PnError error;
  };
  // Each change is made to a roster that would otherwise let the send through. pop_back() removes
  // kOther, the second of the two devices.
  const Case cases[] = {
      {"written by another device", [](FakeRoster& r) { r.fields["x25519." + kOther].writer = kDevice; }, none},
      {"revoked", [](FakeRoster& r) { r.roster.revocations.push_back({kAccount, kOther, 1, 2}); }, none},
      {"not in the roster", [](FakeRoster& r) { r.roster.devices.pop_back(); }, none},
      // What a server that swaps the key serves: a key it holds the secret of.
      {"a key of the server's own", [](FakeRoster& r) {
         // Only the key is replaced. The vouch beside it was made for the old key and no longer
         // fits.
         r.fields["x25519." + kOther].value = encoding::base64_encode(kOwnX.public_key);
       }, unvouched},
      {"the account's word missing", [](FakeRoster& r) { r.fields.erase("x25519sig." + kOther); }, unvouched},
      {"a word the server made", [](FakeRoster& r) { publish(r.fields, kOther, kOwnX.public_key, kStrangerAccount.seed); },
       unvouched},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Fixture f;
    c.change(*f.roster);
    write_file(f.dir / "a", pattern(10));
    auto sent = f.service->send_to_own_device(kOther, f.dir / "a", "a", "text/plain");
    ASSERT_FALSE(sent);
    EXPECT_EQ(sent.error(), c.error);
    // The key is settled before the item is created, so a refused send leaves nothing on the
    // server.
    EXPECT_TRUE(f.api().requests.empty());
  }
}

TEST(MailboxAssembly, PrefixAndTail) {
  test::TempDir dir;
  const auto data = pattern(700'000);
  const std::vector<std::uint8_t> prefix_file(data.begin(), data.begin() + 300'000);  // longer than the offset
  write_file(dir / "prefix", prefix_file);
  write_file(dir / "tail", std::vector<std::uint8_t>(data.begin() + 280'000, data.end()));
  // 280,000 bytes of the prefix and 420,000 of the tail make the 700,000. The last 20,000 bytes of
  // the prefix file overlap the tail and must not be copied.
  ASSERT_TRUE(assemble_prefix_tail(dir / "prefix", 280'000, dir / "tail", dir / "out", crypto::sha256(data)));
  EXPECT_EQ(read_file(dir / "out"), data);

  // With an offset one too small the byte at 279,999 is missing, and the hash of the result does
  // not match. The output file of the successful run was still there; after the mismatch no file
  // is left under that name.
  auto wrong = assemble_prefix_tail(dir / "prefix", 279'999, dir / "tail", dir / "out", crypto::sha256(data));
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error(), PnError::verification_failed(
                               "assembled remainder SHA-256 mismatch (prefix+tail != complete file)"));
  EXPECT_FALSE(std::filesystem::exists(dir / "out"));
  // The prefix file has only 300,000 bytes, so this fails while reading, with the number of bytes
  // that were needed in the message.
  auto short_prefix = assemble_prefix_tail(dir / "prefix", 400'000, dir / "tail", dir / "out", crypto::sha256(data));
  ASSERT_FALSE(short_prefix);
  EXPECT_TRUE(short_prefix.error().message().starts_with("read prefix (need 400000 bytes): "));
}

}  // namespace
}  // namespace pn::mailbox

namespace pn::mailbox {
namespace {

// What the sender knows about friends. The account key is given for kFriend alone, and its refusal
// is the "not a friend" error the tests expect; the device list and the name are the same for any
// account.
class FakeFriends final : public FriendSendContext {
 public:
  std::vector<std::string> devices{std::string(64, '1'), std::string(64, '2')};
  std::vector<std::string> announced;
  std::vector<TransferHistoryRecord> history;
  Result<crypto::PublicKey32> friend_account_key(const std::string& account) override {
    if (account != kFriend) return fail(ErrorKind::InvalidArgument, "account {} is not a friend", account);
    return kFriendAccount.public_key;
  }
  Result<std::vector<std::string>> friend_device_ids(const std::string&) override { return devices; }
  std::optional<std::string> friend_display_name(const std::string&) override { return "bob@example.org"; }
  void announce_started(const std::string& account, const std::string& transfer_id, const std::string& lane,
                        std::size_t count, std::uint64_t bytes) override {
    announced.push_back(fmt::format("{} {} {} {} {}", account, transfer_id, lane, count, bytes));
  }
  void record_history(TransferHistoryRecord record) override { history.push_back(std::move(record)); }
};


// The base class is constructed first, so the service it builds exists when sender takes it. The
// other members that sender is given are declared before it for the same reason.
struct FriendFixture : Fixture {
  std::shared_ptr<FakeFriends> friends = std::make_shared<FakeFriends>();
  std::shared_ptr<heartbeat::ReceiptBook> receipts = std::make_shared<heartbeat::ReceiptBook>();
  std::shared_ptr<RecordingListener> listener = std::make_shared<RecordingListener>();
  FriendMailboxSender sender{FriendSendParts{service, std::make_shared<FakeMailboxServiceContext>(), friends, receipts, clock}};

  // File i has 1000 + i bytes, and each byte of its id is i + 1. Three files come to 1000 + 1001 +
  // 1002 = 3003 bytes and two to 2001, the totals in the announcements.
  std::vector<FriendFile> files(std::size_t n) {
    std::vector<FriendFile> out;
    for (std::size_t i = 0; i < n; ++i) {
      FriendFile f;
      f.file_id.fill(static_cast<std::uint8_t>(i + 1));
      f.name = fmt::format("f{}.bin", i);
      f.path = dir / f.name;
      write_file(f.path, pattern(1000 + i));
      f.size = 1000 + i;
      out.push_back(f);
    }
    return out;
  }
};

TEST(FriendMailboxSend, ABatchOfThreeOpensWithTheFriendsAccountKeyAndReportsItsReceipts) {
  FriendFixture f;
  auto ref = f.sender.send_via_mailbox(kFriend, f.files(3), std::nullopt, f.listener,
                                       EnvelopeGroup{std::string(16, 'a'), "Climbers"}, {});
  ASSERT_TRUE(ref) << ref.error().display();
  EXPECT_EQ(ref->size(), 32u);
  EXPECT_EQ(f.friends->announced, (std::vector<std::string>{kFriend + " " + *ref + " mailbox 3 3003"}));
  // Every device of the friend's account holds the account seed: its unwrap secret opens each envelope.
  const std::vector<crypto::SecretKey32> friend_secret{crypto::mailbox::account_unwrap_secret(kFriendAccount.seed)};
  // Each file is an item of its own. They belong together through batch_ref, which is the
  // reference the send returned.
  ASSERT_EQ(f.api().items.size(), 3u);
  for (const auto& [id, item] : f.api().items) {
    EXPECT_EQ(item.create["to_account"], kFriend);
    EXPECT_EQ(item.create["to_device"], "");
    EXPECT_EQ(item.create["batch_ref"], *ref);
    EXPECT_EQ(item.create["batch_total"], 3);
    auto opened = open_block0(crypto::as_bytes(item.blocks.at(0)), friend_secret);
    ASSERT_TRUE(opened) << id;
    EXPECT_EQ(opened->mime, "application/octet-stream");
    EXPECT_EQ(opened->group_name, "Climbers");
    EXPECT_FALSE(opened->from_device);  // another account's send names no device
  }
  EXPECT_EQ(f.listener->seen.size(), 3u);
  // The id of the first file, filled with the byte 1, in hex.
  EXPECT_EQ(f.listener->seen[0], "done " + *ref + " 01010101010101010101010101010101");

  using Event = heartbeat::ReceiptBook::Event;
  // The first delivered item is enough to report the batch as delivered. Downloaded is reported
  // once it holds for all three: mb-1 and mb-2 give no event, mb-3 does, and the book then forgets
  // the batch.
  EXPECT_EQ(f.receipts->apply({{"mb-1", "delivered"}}), (std::vector<Event>{{*ref, "delivered"}}));
  EXPECT_EQ(f.receipts->apply({{"mb-1", "downloaded"}, {"mb-2", "downloaded"}}), std::vector<Event>{});
  EXPECT_EQ(f.receipts->apply({{"mb-3", "downloaded"}}), (std::vector<Event>{{*ref, "downloaded"}}));
  EXPECT_FALSE(f.receipts->has_batch(*ref));

  // The batch has one record in the history, under its reference and with the bytes of the three
  // files added up.
  ASSERT_EQ(f.friends->history.size(), 1u);
  const auto& rec = f.friends->history[0];
  EXPECT_EQ(rec.id, *ref);
  EXPECT_EQ(rec.direction, TransferDirection::Send);
  EXPECT_EQ(rec.status.kind, TransferStatus::Kind::Completed);
  EXPECT_EQ(rec.peer_display_name, "bob@example.org");
  EXPECT_EQ(rec.path_class, PathClass::Mailbox);
  EXPECT_EQ(rec.total_bytes, 3003u);
}

TEST(FriendMailboxSend, AFailedUploadForgetsItsBatch) {
  FriendFixture f;
  // The first file goes; the second's upload is refused.
  f.api().refuse_item = "mb-2";
  auto ref = f.sender.send_via_mailbox(kFriend, f.files(3), std::nullopt, f.listener, std::nullopt, {});
  ASSERT_FALSE(ref);
  EXPECT_EQ(ref.error().display(), "internal error: mailbox quota: full [E-5502]");
  // mb-2 counts because its create succeeded before the put was refused; the sender stops there
  // and does not go on to the third file.
  EXPECT_EQ(f.api().items.size(), 2u);  // the third never created
  ASSERT_EQ(f.listener->seen.size(), 2u);
  EXPECT_TRUE(f.listener->seen[1].starts_with("failed ")) << f.listener->seen[1];
  // The call returned an error and no reference, so it is taken from the event: "failed " is 7
  // characters long, and the 32 after it are the reference.
  const std::string batch = f.listener->seen[1].substr(7, 32);
  EXPECT_FALSE(f.receipts->has_batch(batch));
  // The first file did arrive, but its batch has been forgotten, so a receipt for it no longer
  // raises an event.
  EXPECT_TRUE(f.receipts->apply({{"mb-1", "downloaded"}}).empty());
  ASSERT_EQ(f.friends->history.size(), 1u);
  EXPECT_EQ(f.friends->history[0].status.kind, TransferStatus::Kind::Failed);
  // The first file of a failed batch is recorded with no bytes done, although its upload had gone
  // through.
  EXPECT_EQ(f.friends->history[0].files[0].bytes_done, 0u);
}

TEST(FriendMailboxSend, RefusedBeforeAnyTraffic) {
  struct Case {
    const char* what;
    std::string account;
    std::size_t files;
    std::optional<std::string> target;
    std::string error;
  };
  // The second row names a device that the fake's list of the friend's devices does not have. Each
  // row must end before the first create, as the empty request log shows.
  const Case cases[] = {
      {"no files", kFriend, 0, std::nullopt, "invalid argument: send_to_friend_via_mailbox: no files"},
      {"an unpublished device", kFriend, 1, std::string(64, '9'),
       "invalid argument: friend " + kFriend + ": target device not available"},
      {"not a friend", std::string(64, '7'), 1, std::nullopt,
       "invalid argument: account " + std::string(64, '7') + " is not a friend"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    FriendFixture f;
    auto ref = f.sender.send_via_mailbox(c.account, f.files(c.files), c.target, f.listener, std::nullopt, {});
    ASSERT_FALSE(ref);
    EXPECT_EQ(ref.error().display(), c.error);
    EXPECT_TRUE(f.api().requests.empty());
  }
}

TEST(FriendMailboxSend, AGroupMembersBatchIsKeyedByTheGroup) {
  // Group ids come in two widths, 16 and 32 characters, and both have to work as part of the
  // reference.
  for (const std::size_t width : {16u, 32u}) {
    SCOPED_TRACE(width);
    FriendFixture f;
    const std::string gid(width, '7');
    auto ref = f.sender.send_group_member(kFriend, f.files(2), EnvelopeGroup{gid, "Climbers"}, f.listener);
    ASSERT_TRUE(ref) << ref.error().display();
    // Two characters for "g:", the id, one for the colon and 16 more: 35 in all for an id of 16.
    EXPECT_EQ(ref->size(), width + 19);  // "g:", the id, ":" and 16 hex
    EXPECT_TRUE(ref->starts_with("g:" + gid + ":"));
    EXPECT_TRUE(encoding::is_lower_hex(ref->substr(width + 3), 16)) << *ref;
    EXPECT_EQ(f.friends->announced, (std::vector<std::string>{kFriend + " " + *ref + " mailbox 2 2001"}));
    ASSERT_EQ(f.api().items.size(), 2u);
    const std::vector<crypto::SecretKey32> secret{crypto::mailbox::account_unwrap_secret(kFriendAccount.seed)};
    for (const auto& [id, item] : f.api().items) {
      EXPECT_EQ(item.create["batch_ref"], *ref);
      EXPECT_EQ(item.create["batch_total"], 2);
      auto opened = open_block0(crypto::as_bytes(item.blocks.at(0)), secret);
      ASSERT_TRUE(opened) << id;
      EXPECT_EQ(opened->group_id, gid);
      EXPECT_EQ(opened->group_name, "Climbers");
    }
    // Nothing has been downloaded yet, so the batch stays in the book to wait for its receipts.
    EXPECT_TRUE(f.receipts->has_batch(*ref));
    // Each send makes a reference of its own.
    auto again = f.sender.send_group_member(kFriend, f.files(1), EnvelopeGroup{gid, "Climbers"}, f.listener);
    ASSERT_TRUE(again);
    EXPECT_NE(*again, *ref);
  }
  // A length that is neither 16 nor 32, the right length in capitals, and no id at all. Each is
  // refused before the friend is told of a transfer, so no announcement is left standing without
  // one.
  for (const std::string& bad : {std::string(20, 'a'), std::string("0123456789ABCDEF"), std::string()}) {
    SCOPED_TRACE(bad);
    FriendFixture f;
    auto ref = f.sender.send_group_member(kFriend, f.files(1), EnvelopeGroup{bad, "x"}, f.listener);
    ASSERT_FALSE(ref);
    EXPECT_EQ(ref.error().display(),
              "invalid argument: group batch_ref: group id must be lowercase hex of the group-id width");
    EXPECT_TRUE(f.api().requests.empty());
    EXPECT_TRUE(f.friends->announced.empty());
  }
}

}  // namespace
}  // namespace pn::mailbox
