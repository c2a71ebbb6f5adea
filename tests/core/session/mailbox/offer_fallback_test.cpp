// An offer's files mailed after its live send gave up, over a scripted
// context: the refusals before anything is sent, a friend's whole files
// towards the accepting device, and an own device's files one by one up
// to the first failure, with the history saying how far they got.
#include "session/mailbox/offer_fallback.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

namespace pn::mailbox {
namespace {

// The scripted context answers kOwn as this device's account, so a manifest addressed to kOwn
// takes the own-device path and one addressed to kFriend the friend's.
const std::string kOwn(64, 'a'), kFriend(64, 'f');

// Keeps completions and failures only, one string each in order of arrival, so a test can compare
// the whole run of events with a single vector. The other events are dropped.
class Listener final : public TransferEventListener {
 public:
  std::vector<std::string> seen;
  void on_progress(TransferProgress) override {}
  void on_path_dropped(std::string, std::string) override {}
  void on_path_restored(std::string, std::string, std::uint64_t) override {}
  void on_bytes_sent(std::string, std::string, std::uint64_t) override {}
  void on_file_completed(std::string s, std::string f) override { seen.push_back("done " + s + " " + f); }
  void on_session_failed(std::string s, PnError e) override { seen.push_back("failed " + s + " " + e.display()); }
  void on_transfer_blocked(std::string, std::string, bool) override {}
  void on_transfer_resumed(std::string, std::uint64_t) override {}
  void on_guided_step(std::string, GuidedStep) override {}
  void on_transfer_cancelled(std::string, bool) override {}
};

// The questions are answered from public fields that a test sets before the call. The methods that
// act append to calls, so one comparison checks what was done and in which order. The plain
// questions leave no trace there, which is why a refused offer can be expected to leave calls
// empty.
class Scripted final : public OfferFallbackContext {
 public:
  bool is_declined = false, running = false, has_account = true;
  std::optional<PendingSend> send;
  std::optional<std::string> accepted;
  std::string fail_name;
  std::shared_ptr<Listener> events = std::make_shared<Listener>();
  std::vector<std::string> calls;
  std::vector<FriendFile> friend_files;
  std::vector<OwnFallbackRecord> history;
  std::vector<std::string> progress_as;  // each file's uploads tell their progress as the offer's

  bool declined(const std::string&) override { return is_declined; }
  std::optional<PendingSend> pending_send(const std::string&) override { return send; }
  bool live_send_running(const std::string&) override { return running; }
  std::optional<std::string> own_account() override {
    if (!has_account) return std::nullopt;
    return kOwn;
  }
  std::optional<std::string> accepted_device(const std::string&) override { return accepted; }
  void drop_frontier(const std::string& id) override { calls.push_back("frontier " + id); }
  std::shared_ptr<TransferEventListener> listener() override { return events; }
  std::int64_t now_s() override { return 1234; }
  // Always succeeds. calls holds just the account and the device, with "-" for no device, so the
  // files are kept aside to be checked field by field.
  Status send_to_friend(const std::string& account, const std::vector<FriendFile>& files,
                        const std::optional<std::string>& device, std::shared_ptr<TransferEventListener>) override {
    calls.push_back("friend " + account + " " + device.value_or("-"));
    friend_files = files;
    return {};
  }
  // Asked without a device it still names one, so an offer that was neither accepted nor targeted
  // has somewhere to go.
  Result<std::string> resolve_own_device(const std::optional<std::string>& device) override {
    calls.push_back("resolve " + device.value_or("-"));
    return device.value_or("first-device");
  }
  Result<std::string> send_to_own_device(const std::string& device, const std::string& path, const std::string& name,
                                         const std::string& offer_id, const std::string& file_id) override {
    // Recorded before the failure is decided, so the file that fails shows up in calls and
    // progress_as as well.
    calls.push_back("own " + device + " " + path + " " + name);
    progress_as.push_back(offer_id + " " + file_id);
    if (name == fail_name) return fail(ErrorKind::Internal, "mailbox quota: full");
    return "mb-" + name;
  }
  void record_history(OwnFallbackRecord record) override { history.push_back(std::move(record)); }
};

// Builds n files that can be told apart by index: the one at index 1 is named f1, has 101 bytes,
// an id filled with 0x02 and the path /src/f1. The digest is the same for all of them.
PendingSend manifest(std::string to, std::optional<std::string> target, std::size_t n) {
  PendingSend s;
  s.to_account = std::move(to);
  s.target_device = std::move(target);
  for (std::size_t i = 0; i < n; ++i) {
    FileMeta m;
    m.file_name = fmt::format("f{}", i);
    m.size = 100 + i;
    // Starts at one, so the first file's id prints as 0101… and the second's as 0202….
    m.file_id.fill(static_cast<std::uint8_t>(i + 1));
    m.sha256.fill(0xab);
    s.files.emplace_back(m, fmt::format("/src/f{}", i));
  }
  return s;
}

TEST(OfferFallback, RefusedBeforeAnythingIsSent) {
  struct Case {
    const char* what;
    bool declined, pending, running, account;
    std::string error;
  };
  // The first row has no manifest either, yet expects the declined error, so the decline has to be
  // checked before the manifest is looked up. Each later row breaks one condition alone.
  const Case cases[] = {
      {"declined, though its manifest went", true, false, false, true,
       "invalid argument: offer of-1 was declined by the recipient"},
      {"no manifest", false, false, false, true, "invalid argument: no pending send for offer of-1"},
      {"its live send still runs", false, true, true, true,
       "invalid argument: the live send of offer of-1 is still running"},
      {"no identity", false, true, false, false, "no account provisioned on this device"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Scripted ctx;
    ctx.is_declined = c.declined;
    if (c.pending) ctx.send = manifest(kFriend, std::nullopt, 2);
    ctx.running = c.running;
    ctx.has_account = c.account;
    auto got = send_offer_files_via_mailbox(ctx, "of-1");
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().display(), c.error);
    // A refusal must come before any side effect: no frontier dropped, no device resolved, no
    // history written.
    EXPECT_TRUE(ctx.calls.empty());
    EXPECT_TRUE(ctx.history.empty());
  }
}

TEST(OfferFallback, AFriendsWholeFilesGoTowardsTheAcceptingDevice) {
  struct Case {
    std::optional<std::string> accepted, target;
    std::string device;
  };
  // The device that accepted wins over the offer's target, the target is used when nobody
  // accepted, and with neither the friend's send gets no device at all.
  const Case cases[] = {{"dev-x", "dev-t", "dev-x"}, {std::nullopt, "dev-t", "dev-t"}, {std::nullopt, std::nullopt, "-"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.device);
    Scripted ctx;
    ctx.send = manifest(kFriend, c.target, 2);
    ctx.accepted = c.accepted;
    ASSERT_TRUE(send_offer_files_via_mailbox(ctx, "of-1"));
    // The order counts: the frontier is dropped before the files are handed over, in a single call
    // for all of them.
    EXPECT_EQ(ctx.calls, (std::vector<std::string>{"frontier of-1", "friend " + kFriend + " " + c.device}));
    ASSERT_EQ(ctx.friend_files.size(), 2u);
    EXPECT_EQ(ctx.friend_files[1].name, "f1");
    EXPECT_EQ(ctx.friend_files[1].path, "/src/f1");
    EXPECT_EQ(ctx.friend_files[1].size, 101u);
    std::string sha;
    // The digest is 32 bytes of 0xab, so its hex form is "ab" repeated 32 times.
    for (int i = 0; i < 32; ++i) sha += "ab";
    EXPECT_EQ(ctx.friend_files[1].sha256_hex, sha);
  }
}

TEST(OfferFallback, AnOwnDevicesFilesGoOneByOneUpToTheFirstFailure) {
  Scripted ctx;
  ctx.send = manifest(kOwn, "dev-t", 3);
  ctx.accepted = "dev-x";
  // The second of three files fails, which leaves one sent before it and one that must not be
  // tried after it.
  ctx.fail_name = "f1";
  auto got = send_offer_files_via_mailbox(ctx, "of-1");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().display(), "internal error: mailbox quota: full");
  // The accepting device, not the offer's target; the third file never goes.
  EXPECT_EQ(ctx.calls, (std::vector<std::string>{"resolve dev-x", "own dev-x /src/f0 f0",
                                                 "own dev-x /src/f1 f1"}));
  // File f0 is reported done under its hex id. The failure is reported for the offer as a whole
  // and names no file.
  EXPECT_EQ(ctx.events->seen, (std::vector<std::string>{"done of-1 01010101010101010101010101010101",
                                                        "failed of-1 internal error: mailbox quota: full"}));
  // f1 is here too: its upload was begun under the offer's id before it failed, while f2 has no
  // entry.
  EXPECT_EQ(ctx.progress_as, (std::vector<std::string>{"of-1 01010101010101010101010101010101",
                                                       "of-1 02020202020202020202020202020202"}));
  ASSERT_EQ(ctx.history.size(), 1u);
  const auto& rec = ctx.history[0];
  // sent counts the files that went before the failure, here 1 of 3, and started_at is the
  // context's now_s().
  EXPECT_EQ((std::tuple{rec.offer_id, rec.device_id, rec.account_id, rec.sent, rec.started_at}),
            (std::tuple{std::string("of-1"), std::string("dev-x"), kOwn, std::size_t{1}, std::int64_t{1234}}));
  // The record lists the whole offer, the unsent files included, so sent can be read against the
  // total.
  EXPECT_EQ(rec.files.size(), 3u);
  ASSERT_TRUE(rec.error);

  // Every file sent: completed, and the history has no error.
  Scripted all;
  // Neither an accepting device nor a target, so the context is left to pick one.
  all.send = manifest(kOwn, std::nullopt, 2);
  ASSERT_TRUE(send_offer_files_via_mailbox(all, "of-2"));
  EXPECT_EQ(all.calls.front(), "resolve -");
  ASSERT_EQ(all.history.size(), 1u);
  EXPECT_EQ(all.history[0].sent, 2u);
  EXPECT_FALSE(all.history[0].error);
}

}  // namespace
}  // namespace pn::mailbox
