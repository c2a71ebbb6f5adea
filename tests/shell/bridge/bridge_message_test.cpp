/*
 * Feeds JSON texts to read_message and checks which of three results comes back: Dropped for a
 * wrong key, Refused with a text for a malformed call, or a Call that holds one of four operation
 * types. The key is judged first, so the malformed cases carry the right key to get past it. The
 * later tests check the scripts that are handed to the page, the rules that sort addresses and
 * operation names, and the making of new keys. The tests share only the constant key.
 */
#include "shell/bridge/bridge_message.hpp"

#include <gtest/gtest.h>


namespace pn::desktop::bridge {
namespace {

// The JSON texts below repeat this value literally, so a change here has to be made in them too.
// Its 32 characters match the length that new_invoke_key() gives.
constexpr std::string_view kKey = "0123456789abcdef0123456789abcdef";

TEST(BridgeMessage, ACallWithoutThisLaunchsKeyIsDroppedBeforeAnythingElseIsRead) {
  struct Case {
    std::string json;
    std::string received;
  };
  // The first case differs from the key in its last character only, and the second is its first
  // half, so neither a near match nor a prefix passes. A key that is missing or not a string is
  // reported as empty. With a repeated key the first value is reported, and the call is dropped
  // even though that value is right.
  const std::vector<Case> cases = {
      {R"({"key":"0123456789abcdef0123456789abcdee","op":"invoke","cmd":"x"})", "0123456789abcdef0123456789abcdee"},
      {R"({"key":"0123456789abcdef","op":"invoke","cmd":"x"})", "0123456789abcdef"},
      {R"({"op":"invoke","cmd":"x"})", ""},
      {R"({"key":7,"op":"invoke"})", ""},
      // A repeated key could pass one reader and fail another: refused outright.
      {R"({"key":"0123456789abcdef0123456789abcdef","key":"x","op":"emit","event":"e"})", "0123456789abcdef0123456789abcdef"},
      {R"(not json)", ""},
      {R"(["0123456789abcdef0123456789abcdef"])", ""},
      // A bad op with a wrong key is still only dropped.
      {R"({"key":"nope","op":"nonsense"})", "nope"},
  };
  for (const auto& c : cases) {
    auto m = read_message(c.json, kKey);
    // This has to stop the test on failure, because std::get on another alternative would throw.
    ASSERT_TRUE(std::holds_alternative<Dropped>(m)) << c.json;
    EXPECT_EQ(std::get<Dropped>(m).received_key, c.received) << c.json;
  }
}

TEST(BridgeMessage, ReadsTheFourOps) {
  auto invoke = read_message(
      R"({"key":"0123456789abcdef0123456789abcdef","op":"invoke","cmd":"take_deep_link","args":{"a":1}})", kKey);
  // Two layers are unpacked: the outer variant tells a call from a dropped or refused message, and
  // the inner one tells the operations apart. The pointer looks into `invoke`, which has to stay
  // alive and unchanged meanwhile.
  auto* call = std::get_if<Call>(&invoke);
  ASSERT_NE(call, nullptr);
  auto& inv = std::get<InvokeCall>(*call);
  EXPECT_EQ(inv.cmd, "take_deep_link");
  ASSERT_NE(inv.args.find("a"), nullptr);
  EXPECT_EQ(operation_of(*call), "take_deep_link");

  auto no_args = read_message(R"({"key":"0123456789abcdef0123456789abcdef","op":"invoke","cmd":"c"})", kKey);
  // Missing arguments become an object, so a command's reader does not have to handle their
  // absence separately.
  EXPECT_EQ(std::get<InvokeCall>(std::get<Call>(no_args)).args.kind, record::Kind::Object);

  auto emit = read_message(
      R"({"key":"0123456789abcdef0123456789abcdef","op":"emit","event":"ui://running-transfers","payload":{"label":"main","running":2}})",
      kKey);
  auto& e = std::get<EmitCall>(std::get<Call>(emit));
  EXPECT_EQ(e.event, "ui://running-transfers");
  // The payload comes back as JSON text, not as a parsed value, ready to be passed on as it is.
  EXPECT_EQ(e.payload_json, R"({"label":"main","running":2})");
  // An invoke call goes by its own command name, as checked above, while the other operations have
  // fixed names.
  EXPECT_EQ(operation_of(std::get<Call>(emit)), "event:emit");

  auto dialog = read_message(
      R"({"key":"0123456789abcdef0123456789abcdef","op":"message_dialog","title":"T","message":"M","kind":"warning","okLabel":"Remove","cancelLabel":"Keep"})",
      kKey);
  auto& d = std::get<MessageDialogCall>(std::get<Call>(dialog));
  EXPECT_EQ(d.title, "T");
  EXPECT_EQ(d.message, "M");
  EXPECT_EQ(d.kind, "warning");
  EXPECT_EQ(d.ok_label, "Remove");
  EXPECT_EQ(d.cancel_label, "Keep");
  EXPECT_EQ(operation_of(std::get<Call>(dialog)), "dialog:message");

  auto open = read_message(
      R"({"key":"0123456789abcdef0123456789abcdef","op":"open_dialog","directory":true,"multiple":false})", kKey);
  auto& o = std::get<OpenDialogCall>(std::get<Call>(open));
  EXPECT_TRUE(o.directory);
  EXPECT_FALSE(o.multiple);
  // Members the page leaves out stay unset rather than becoming empty texts, so "not given" can be
  // told from "given as empty".
  EXPECT_FALSE(o.title.has_value());
  EXPECT_FALSE(o.default_path.has_value());
  EXPECT_EQ(operation_of(std::get<Call>(open)), "dialog:open");
  // A folder dialog opens where the page says.
  auto at = read_message(
      R"({"key":"0123456789abcdef0123456789abcdef","op":"open_dialog","directory":true,"multiple":false,"defaultPath":"/srv/in"})",
      kKey);
  EXPECT_EQ(std::get<OpenDialogCall>(std::get<Call>(at)).default_path, "/srv/in");
}

TEST(BridgeMessage, MalformedCallsWithTheRightKeyAreAnsweredWithAText) {
  // Each entry holds only the members that follow the key. The okLabel case has no title and the
  // `multiple` case has no directory, yet the message names the member of the wrong type, so the
  // absence of the others is not what gets reported.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"("op":"fly")", "bridge: unknown op `fly`"},
      {R"("cmd":"x")", "bridge: missing `op`"},
      {R"("op":"invoke")", "bridge: missing `cmd`"},
      {R"("op":"invoke","cmd":"x","args":[1])", "bridge: `args` must be an object"},
      {R"("op":"emit")", "bridge: missing `event`"},
      {R"("op":"message_dialog","title":"t")", "bridge: missing `message`"},
      {R"("op":"message_dialog","message":"m","okLabel":3)", "bridge: `okLabel` must be a string"},
      {R"("op":"open_dialog","multiple":"yes")", "bridge: `multiple` must be a boolean"},
      {R"("op":"open_dialog","directory":true,"multiple":false,"defaultPath":7)", "bridge: `defaultPath` must be a string"},
  };
  for (const auto& [members, text] : cases) {
    // The key goes first and the closing brace last; for the first case this gives an object with
    // the right key and "op":"fly".
    const std::string json = R"({"key":"0123456789abcdef0123456789abcdef",)" + members + "}";
    auto m = read_message(json, kKey);
    ASSERT_TRUE(std::holds_alternative<Refused>(m)) << json;
    EXPECT_EQ(std::get<Refused>(m).message, text) << json;
  }
}

TEST(BridgeScripts, EventsAndTheShellGlobalAreScriptSafe) {
  // A payload text cannot end the call early or smuggle a line end in.
  const std::string s = event_script("onX", R"({"t":"a\u2028b</script>\"); alert(1); (\""})");
  EXPECT_EQ(s.find('\n'), std::string::npos);
  // These three bytes are U+2028 in UTF-8, a line separator. It may appear only in its escaped
  // form, which the next check expects to find unchanged.
  EXPECT_EQ(s.find("\xe2\x80\xa8"), std::string::npos);
  EXPECT_NE(s.find(R"(window.__pellunEvent("onX", {"t":"a\u2028b</script>\"); alert(1); (\""}))"), std::string::npos);
  // Text that is not one JSON value is delivered as null.
  EXPECT_NE(event_script("e", "1, 2").find(R"(("e", null))"), std::string::npos);

  const std::string b = bridge_script("quicksend", kKey);
  // The page learns its window label and the key of this launch from this object; read_message
  // later compares the key it gets back.
  EXPECT_NE(b.find(R"({"label":"quicksend","key":"0123456789abcdef0123456789abcdef"})"), std::string::npos);
  EXPECT_NE(b.find("location.protocol === 'pellun:'"), std::string::npos);
}

TEST(BridgeRules, OnlyOurOriginStaysInTheViewAndOnlyWebLinksLeaveIt) {
  EXPECT_TRUE(is_app_url("pellun://app/index.html"));
  EXPECT_TRUE(is_app_url("pellun://app/assets/x.js?v=1"));
  // The host has to be exactly "app": "apple" merely begins with it, and "s" is the host of share
  // links, which are not pages of the program.
  EXPECT_FALSE(is_app_url("pellun://apple/index.html"));
  EXPECT_FALSE(is_app_url("pellun://s/AbC123"));
  EXPECT_FALSE(is_app_url("https://app/index.html"));
  EXPECT_FALSE(is_app_url("about:blank"));
  EXPECT_TRUE(is_external_link("https://example.org/"));
  EXPECT_TRUE(is_external_link("mailto:a@example.org"));
  // Some addresses are neither: file and javascript links fail both rules, so they count neither
  // as a page of the app nor as a link to open outside.
  EXPECT_FALSE(is_external_link("file:///etc/passwd"));
  EXPECT_FALSE(is_external_link("javascript:alert(1)"));
  EXPECT_FALSE(is_external_link("pellun://app/index.html"));
  EXPECT_TRUE(is_shell_operation("window:hide"));
  EXPECT_FALSE(is_shell_operation("take_deep_link"));

  const std::string a = new_invoke_key(), b = new_invoke_key();
  EXPECT_EQ(a.size(), 32u);
  // Two keys made one after the other must differ, since a constant key would tell one launch from
  // another no more.
  EXPECT_NE(a, b);
}

}  // namespace
}  // namespace pn::desktop::bridge
