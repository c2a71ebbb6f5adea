/*
 * Checks how emit_event turns a name and a JSON payload into a broadcast: the name check, the
 * raising of the main window for attention events, the compact text and the report on standard
 * error when a step fails. RecordingApp keeps two records, and the tests rely on the difference:
 * log() holds window raises and broadcast attempts in order, while events() holds the broadcasts
 * that succeeded.
 */
#include <gtest/gtest.h>

#include "events/emitter.hpp"
#include "support/harness.hpp"

namespace pn::desktop::events {
namespace {

using test::RecordingApp;

TEST(Emitter, AnAttentionEventBringsMainForwardBeforeItIsBroadcast) {
  RecordingApp app;
  emit_event(app, "onIncomingOffer", Json{{"offerId", "o1"}});
  emit_event(app, "onProgress", Json{{"bytes", 1}});
  emit_event(app, "onClipboardPasteProgress", Json{{"bytes", 1}});
  EXPECT_EQ(app.log(), (std::vector<std::string>{"show", "event:onIncomingOffer", "event:onProgress",
                                                  "event:onClipboardPasteProgress"}));
  for (auto name : ATTENTION_EVENTS) EXPECT_TRUE(is_attention_event(name)) << name;
  // Names match exactly: another case or a trailing space makes an ordinary event.
  EXPECT_FALSE(is_attention_event("onincomingoffer"));
  EXPECT_FALSE(is_attention_event("onIncomingOffer "));
}

TEST(Emitter, PayloadsAreCompactInTheirOrderWithOnlyTheEscapesJsonNeeds) {
  RecordingApp app;
  Json p = Json::object();
  // The bell is a control character below 0x20 and needs an escape; DEL, é and the emoji do not
  // and pass through as they are.
  p["z"] = "quote\" back\\ nl\n tab\t bell\x07 del\x7f é😀";
  p["a"] = nullptr;
  p["n"] = -3;
  emit_event(app, "onThing", p);
  // Without a payload argument the event carries the JSON text null.
  emit_event(app, "onFriendsChanged");
  const auto events = app.events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].payload, "{\"z\":\"quote\\\" back\\\\ nl\\n tab\\t bell\\u0007 del\x7f é😀\",\"a\":null,\"n\":-3}");
  EXPECT_EQ(events[1].payload, "null");
}

TEST(Emitter, FailuresGoToStandardErrorAndNowhereElse) {
  RecordingApp app;
  // The name fails: the line carries it twice, and the window still came forward.
  testing::internal::CaptureStderr();
  emit_event(app, "onGuided Step");
  // The byte 0xff cannot occur in UTF-8, so this payload cannot be serialised.
  emit_event(app, "onGuidedStep", Json(std::string("\xff")));
  app.failing_broadcast = "the page is gone";
  emit_event(app, "onProgress", Json(1));
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("[pellun] failed to emit event 'onGuided Step': only alphanumeric, '-', '/', ':', '_' permitted "
                     "for event names: onGuided Step\n"),
            std::string::npos)
      << err;
  // An attention event whose payload cannot be written still raised the window.
  EXPECT_NE(err.find("[pellun] failed to emit event 'onGuidedStep': "), std::string::npos) << err;
  EXPECT_NE(err.find("[pellun] failed to emit event 'onProgress': the page is gone\n"), std::string::npos) << err;
  // The refused name leaves no entry, the unwritable payload leaves just its "show", and the
  // failed broadcast leaves its attempt.
  EXPECT_EQ(app.log(), (std::vector<std::string>{"show", "event:onProgress"}));
  EXPECT_TRUE(app.events().empty());
}

TEST(Emitter, EventNamesAreLettersDigitsAndFourMarks) {
  // Letters and digits are judged by Unicode, not ASCII, so ² counts too. The empty name passes
  // because it holds no forbidden character.
  for (const char* ok : {"", "onProgress", "ui://running-transfers", "shell://drag-drop", "a_b", "Ünïcödé", "名前",
                         "x²"})
    EXPECT_TRUE(checked_event_name(ok)) << ok;
  // The error repeats the name byte for byte, even the one that is not UTF-8.
  for (const char* bad : {"on Progress", "a.b", "a!b", "tab\t", "\xff", "a+b"}) {
    auto r = checked_event_name(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error(), std::string("only alphanumeric, '-', '/', ':', '_' permitted for event names: ") + bad);
  }
}

}  // namespace
}  // namespace pn::desktop::events
