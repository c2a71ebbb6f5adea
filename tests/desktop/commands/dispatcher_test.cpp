/*
 * Sends commands by name with JSON argument text and fixes the exact replies the dispatcher gives.
 * The cases follow a call through its stages: the name is looked up, the arguments are read
 * strictly by type, and only then is the core asked for. Most harnesses here hold state but no
 * core, so a "core not initialised" reply doubles as proof that the arguments were accepted. The
 * last tests cover a missing managed state, the thread that answers an asynchronous command, and
 * the reply text itself.
 */
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "commands/mod.hpp"
#include "support/harness.hpp"

namespace pn::desktop {
namespace {

using test::desktop_error;
using test::Harness;

const Json kDispatcherNotInitialised = desktop_error("Internal", "core not initialised (call new_core first)");

TEST(Dispatcher, AnUnknownNameIsLeftToTheShellWhichAnswersWithTheNameAsSent) {
  Harness h;
  bool answered = false;
  Invocation inv = h.invocation("Core_version");
  inv.resolver = Resolver([&](Reply) { answered = true; });
  // The move only offers the invocation. When dispatch returns false it has taken nothing, so the
  // resolver is still usable afterwards.
  EXPECT_FALSE(h.dispatcher.dispatch(std::move(inv)));
  EXPECT_FALSE(answered);
  EXPECT_TRUE(inv.resolver);  // untouched: still the shell's to answer

  // Names match exactly: a capital letter or a trailing space makes another name. The error is a
  // bare string with the name echoed, not an object with a code.
  for (const char* name : {"Core_version", "core_version ", "no_such_command"}) {
    const Reply r = h.call(name);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.value, Json(std::string("Command ") + name + " not found"));
  }
}

TEST(Dispatcher, CommandsBeforeTheCoreAnswerAsAnUnopenedCoreDoes) {
  Harness h;
  // A missing core is not always a failure. `has_account` and `can_enroll` succeed with false, and
  // the journal path succeeds with null, while the commands that need the core's data return the
  // error object.
  struct Case {
    const char* command;
    bool ok;
    Json value;
  } cases[] = {
      {"core_version", true, "0.6.1"},
      {"get_init_state", true, "NotInitialized"},
      {"debug_snapshot", true, R"({"name":"core_session","initialized":false})"},
      {"has_account", true, false},
      {"can_enroll", true, false},
      {"get_account_id", false, kDispatcherNotInitialised},
      {"list_devices", false, kDispatcherNotInitialised},
      {"get_device_id", false, kDispatcherNotInitialised},
      {"get_self_cert", false, kDispatcherNotInitialised},
      {"keystore_backend", false, kDispatcherNotInitialised},
      {"tls_cert_fingerprint", false, kDispatcherNotInitialised},
      {"auto_delete_days", false, kDispatcherNotInitialised},
      {"auto_lock_minutes", false, kDispatcherNotInitialised},
      {"app_pin_set", false, kDispatcherNotInitialised},
      {"read_receipts", false, kDispatcherNotInitialised},
      {"presence_online", false, kDispatcherNotInitialised},
      {"error_journal_path", true, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    const Reply r = h.call(c.command);
    EXPECT_EQ(r.ok, c.ok);
    EXPECT_EQ(r.value, c.value);
  }
  // The fixed text is exactly 43 characters, and the error's errorCode is null.
  EXPECT_EQ(h.call("debug_snapshot").value.get<std::string>().size(), 43u);
  // `at` throws when the key is missing, so this demands that errorCode be present and null.
  EXPECT_TRUE(h.call("get_account_id").value.at("errorCode").is_null());
}

TEST(Dispatcher, ACommandReadsItsArgumentsBeforeItAsksForTheCore) {
  Harness h;
  // The arguments pass, so the missing core is the first thing to fail.
  EXPECT_EQ(h.call("send_offer_files_via_mailbox", R"({"offerId":"o"})").value, kDispatcherNotInitialised);
  // Its arguments are read first, in order, and a bad one is the answer.
  EXPECT_EQ(h.call("clipboard_save_pick", "{}").value,
            Json("invalid args `key` for command `clipboard_save_pick`: command clipboard_save_pick missing required "
                 "key key"));
  // Both arguments are wrong here, yet `email` is the one named because it is read first; with it
  // corrected, the next call names `code`.
  EXPECT_EQ(h.call("verify_handle_otp", R"({"email":1,"code":2})").value,
            Json("invalid args `email` for command `verify_handle_otp`: invalid type: integer `1`, expected a string"));
  EXPECT_EQ(h.call("verify_handle_otp", R"({"email":"a@b","code":2})").value,
            Json("invalid args `code` for command `verify_handle_otp`: invalid type: integer `2`, expected a string"));
  // An optional argument may be absent or null, not of another type.
  EXPECT_EQ(h.call("list_transfer_history", R"({"peer":null})").value,
            desktop_error("Internal", "core not initialised (call new_core first)"));
  EXPECT_EQ(h.call("list_transfer_history", R"({"peer":7})").value,
            Json("invalid args `peer` for command `list_transfer_history`: invalid type: integer `7`, expected a "
                 "string"));
}

TEST(Dispatcher, ArgumentReadingRefusesWhatItsTypeDoesNot) {
  Harness h;
  // The limit must be written as an integer from 0 to 4294967295. 5.0 is refused although it is
  // whole, and 4294967296 is one past the top. A null is a wrong type here, unlike for the
  // optional `peer`, and a repeated key is an error instead of the last one winning.
  struct Case {
    const char* args;
    const char* reason;
  } cases[] = {
      {"{}", "command error_journal_read missing required key limit"},
      {R"({"limit":null})", "invalid type: null, expected u32"},
      {R"({"limit":"5"})", "invalid type: string \"5\", expected u32"},
      {R"({"limit":5.0})", "invalid type: floating point `5.0`, expected u32"},
      {R"({"limit":2.5})", "invalid type: floating point `2.5`, expected u32"},
      {R"({"limit":-1})", "invalid value: integer `-1`, expected u32"},
      {R"({"limit":4294967296})", "invalid value: integer `4294967296`, expected u32"},
      {R"({"limit":1,"limit":2})", "duplicate field `limit`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    const Reply r = h.call("error_journal_read", c.args);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.value, Json(std::string("invalid args `limit` for command `error_journal_read`: ") + c.reason));
  }
  // The largest u32 is accepted, which puts the boundary exactly between this value and the
  // refused 4294967296.
  EXPECT_TRUE(h.call("error_journal_read", R"({"limit":4294967295})").ok);
  // Arguments that are not an object carry no key.
  EXPECT_EQ(h.call("error_journal_read", "[5]").value,
            Json("invalid args `limit` for command `error_journal_read`: command error_journal_read missing required "
                 "key limit"));

  Invocation raw = h.invocation("set_ble_visible");
  // A bytes payload has no keys to search, so it gets its own message instead of the missing-key
  // one.
  raw.payload = RawBody{{1, 2, 3}};
  EXPECT_EQ(h.call(std::move(raw)).value,
            Json("invalid args `mode` for command `set_ble_visible`: command set_ble_visible expected a value for key "
                 "mode but the IPC call used a bytes payload"));
}

TEST(Dispatcher, FileListsReadEveryRecordStrictly) {
  Harness h;
  // This record carries an unknown key, `extra`, which must be ignored, and a null `kind`, which
  // must be accepted.
  const std::string meta =
      R"({"kind":null,"fileId":"00112233445566778899aabbccddeeff","name":"a.txt","size":3,"mimeType":"text/plain",)"
      R"("merkleRoot":"","blockHashes":[],"blockSize":0,"sha256":"","extra":true})";
  // In the array form position stands for the name: kind, fileId, name, size, mimeType,
  // merkleRoot, blockHashes, blockSize, sha256. The one-byte id "00" gets through because reading
  // checks types, not hex lengths.
  const std::string as_array = R"([null,"00","a.txt",3,"text/plain","",[],0,""])";
  // The list is spliced in as raw text so that a repeated field survives; building it as a JSON
  // object would have merged the two.
  auto send = [&](const std::string& files) {
    return h.call("create_send_session", R"({"receiverDeviceId":"d","files":)" + files + "}");
  };
  // Read in both forms, the records reach the command, which needs the core.
  EXPECT_EQ(send("[" + meta + "]").value, kDispatcherNotInitialised);
  EXPECT_EQ(send("[" + as_array + "]").value, kDispatcherNotInitialised);
  // An empty list is well formed and is not refused at this stage.
  EXPECT_EQ(send("[]").value, kDispatcherNotInitialised);

  const std::string prefix = "invalid args `files` for command `create_send_session`: ";
  // Reasons name the fault without the index of the record it is in. `size` is a u64 but
  // `blockSize` a u32, so 4294967296 is too large only for the latter.
  struct Case {
    std::string files;
    std::string reason;
  } cases[] = {
      {R"({"a":1})", "invalid type: map, expected a sequence"},
      {R"([{"fileId":"00"}])", "missing field `name`"},
      {R"([[null,"00","a.txt",3,"text/plain","",[],0]])", "invalid length 8, expected struct FileMeta with 9 elements"},
      {R"([{"kind":null,"fileId":"00","fileId":"01","name":"a","size":1,"mimeType":"","merkleRoot":"",)"
       R"("blockHashes":[],"blockSize":0,"sha256":""}])",
       "duplicate field `fileId`"},
      {R"([[null,"00","a.txt",10.0,"text/plain","",[],0,""]])", "invalid type: floating point `10.0`, expected u64"},
      {R"([[null,"00","a.txt",-1,"text/plain","",[],0,""]])", "invalid value: integer `-1`, expected u64"},
      {R"([[null,"00","a.txt",1,"text/plain","",[],4294967296,""]])",
       "invalid value: integer `4294967296`, expected u32"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.files);
    EXPECT_EQ(send(c.files).value, Json(prefix + c.reason));
  }

  // Path entries take both forms too.
  EXPECT_EQ(h.call("set_send_file_paths", R"({"sessionId":"s","paths":[{"fileId":"f","path":"/p"},["g","/q"]]})").value,
            kDispatcherNotInitialised);
  // An object entry must have both keys, and the reason names the one that is absent.
  EXPECT_EQ(h.call("set_send_file_paths", R"({"sessionId":"s","paths":[{"fileId":"f"}]})").value,
            Json("invalid args `paths` for command `set_send_file_paths`: missing field `path`"));
}

TEST(Dispatcher, WithoutItsManagedStateACommandAnswersTheShellsText) {
  Harness h = Harness::without_state();
  const Json missing_sync =
      "state not managed for field `state` on command `get_init_state`: it was never registered as managed state";
  // The text names the command that was called, so `get_init_state` and `new_core` differ only
  // there.
  EXPECT_EQ(h.call("get_init_state").value, missing_sync);
  EXPECT_EQ(h.call("new_core").value,
            Json("state not managed for field `state` on command `new_core`: it was never registered as managed "
                 "state"));
  // The two commands that never look at the state still answer.
  EXPECT_EQ(h.call("core_version").value, Json("0.6.1"));
  EXPECT_TRUE(h.call("get_os_device_name").ok);
}

TEST(Dispatcher, AnAsynchronousCommandIsAnsweredByItsTaskAfterDispatchReturned) {
  Harness h;
  // The resolver records which thread answers; what the reply says does not matter to this test.
  std::promise<std::thread::id> answered_on;
  auto answered = answered_on.get_future();
  Invocation inv = h.invocation("clipboard_save_pick", R"({"key":"x"})");
  inv.resolver = Resolver([&](Reply) { answered_on.set_value(std::this_thread::get_id()); });
  EXPECT_TRUE(h.dispatcher.dispatch(std::move(inv)));
  // This has to be an assertion: going on after a timeout would leave `get` below blocking on an
  // answer that may never come.
  ASSERT_EQ(answered.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  // A different thread id shows that the command did not answer inline from within dispatch.
  EXPECT_NE(answered.get(), std::this_thread::get_id());
}

TEST(Dispatcher, RepliesAreTheObjectsThePageReads) {
  // A success carries `value` and a failure carries `error`, with `ok` telling the page which one
  // to read.
  EXPECT_EQ(reply_text(Reply{true, Json("x")}), R"({"ok":true,"value":"x"})");
  EXPECT_EQ(reply_text(Reply{false, desktop_error("Io", "disk")}),
            R"({"ok":false,"error":{"code":"Io","message":"disk","errorCode":null}})");
  // A text that is not UTF-8 cannot travel: the call is rejected with the encoder's message.
  const std::string bad = reply_text(Reply{true, Json(std::string("\xff"))});
  EXPECT_TRUE(bad.starts_with(R"({"ok":false,"error":")")) << bad;
}

}  // namespace
}  // namespace pn::desktop
