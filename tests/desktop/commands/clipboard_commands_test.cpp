#include <fstream>

#include <gtest/gtest.h>

#include "runtime/core_session/core_session.hpp"
#include "support/harness.hpp"
#include "support/session_fixture.hpp"

namespace pn::desktop {
namespace {

using test::Harness;

std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p);
  return {std::istreambuf_iterator<char>(in), {}};
}

TEST(ClipboardCommands, TheSwitchIsStoredAndOffEmptiesTheHistory) {
  pn::test::SessionFixture f;
  auto core = f.open();
  Harness h;
  *h.state().session.lock() = core;
  EXPECT_EQ(h.call("clipboard_is_enabled").value, Json(false));
  ASSERT_TRUE(h.call("clipboard_set_enabled", R"({"enabled":true})").ok);
  EXPECT_EQ(h.call("clipboard_is_enabled").value, Json(true));
  EXPECT_EQ(slurp(f.data_dir() / "clipboard_prefs.json"), R"({"enabled":true})");

  // A clip as the answering handler hands it on.
  auto clip = *pn::clipboard::ClipRecord::new_text(std::string(64, 'b'), "from b", core->clock().unix_now_ms());
  ASSERT_FALSE(core->clipboard->accept_remote(clip));
  const Json rows = h.call("clipboard_history").value;
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0]["key"], clip.clip_id);
  EXPECT_EQ(rows[0]["kind"], "text");
  EXPECT_FALSE(rows[0].contains("text"));
  EXPECT_EQ(h.call("clipboard_history_text", Json{{"key", clip.clip_id}}.dump()).value, Json("from b"));
  const Json no_text = h.call("clipboard_history_text", R"({"key":"nope"})").value;
  EXPECT_EQ(no_text["code"], "InvalidArgument");
  EXPECT_NE(no_text.dump().find("no streamable clipboard clip nope"), std::string::npos) << no_text.dump();
  ASSERT_TRUE(h.call("clipboard_history_set_pinned", Json{{"key", clip.clip_id}, {"pinned", true}}.dump()).ok);
  EXPECT_EQ(h.call("clipboard_history").value[0]["pinned"], true);
  auto missing = h.call("clipboard_history_delete", R"({"key":"nope"})");
  EXPECT_FALSE(missing.ok);
  EXPECT_NE(missing.value.dump().find("no streamable clipboard clip nope"), std::string::npos) << missing.value.dump();
  // A re-send goes only to a same-account device with a LAN address now,
  // matched byte for byte; a row without text has nothing to re-send.
  struct Resend {
    std::string key, device, code, message;
  };
  const Resend resends[] = {
      {clip.clip_id, std::string(64, 'b'), "Protocol", "peer has no LAN path; clipboard never transits the server"},
      {clip.clip_id, std::string(64, 'B'), "Protocol", "peer has no LAN path; clipboard never transits the server"},
      {"nope", "x", "InvalidArgument", "clipboard history nope has no re-sendable text"},
  };
  for (const auto& r : resends) {
    auto answer = h.call("clipboard_copy_entry_to_device", Json{{"key", r.key}, {"deviceId", r.device}}.dump());
    EXPECT_FALSE(answer.ok);
    EXPECT_EQ(answer.value["code"], r.code) << answer.value.dump();
    EXPECT_NE(answer.value.dump().find(r.message), std::string::npos) << answer.value.dump();
  }
  ASSERT_TRUE(h.call("clipboard_history_delete", Json{{"key", clip.clip_id}}.dump()).ok);
  ASSERT_FALSE(core->clipboard->accept_remote(*pn::clipboard::ClipRecord::new_text(std::string(64, 'b'), "again",
                                                                              core->clock().unix_now_ms() + 1)));
  EXPECT_EQ(h.call("clipboard_history").value.size(), 1u);

  std::filesystem::create_directories(f.data_dir() / "clipboard" / std::string(32, 'a'));
  ASSERT_TRUE(h.call("clipboard_set_enabled", R"({"enabled":false})").ok);
  EXPECT_EQ(h.call("clipboard_history").value, Json::array());
  EXPECT_FALSE(std::filesystem::exists(f.data_dir() / "clipboard"));
  EXPECT_EQ(slurp(f.data_dir() / "clipboard_prefs.json"), R"({"enabled":false})");
}

}  // namespace
}  // namespace pn::desktop
