/*
 * Calls the quick-share commands by name through a Harness and checks their JSON replies, first
 * with no session and then with a SessionFixture's session stored in the harness state. The
 * refusal tests send bad words, codes and links and end by showing that cancelling still answers
 * null. The last two tests also look past the reply into the session's pairing service: a refused
 * link must leave no ceremony behind, and a cancel must end the quick-send engine but not the
 * plain one. The session has to be in the state before the first command runs.
 */
#include <gtest/gtest.h>

#include "core/services/pairing/pairing_fixtures.hpp"
#include "runtime/core_session/core_session.hpp"
#include "services/pairing/pairing_service.hpp"
#include "services/quick_share/link.hpp"
#include "support/harness.hpp"
#include "support/session_fixture.hpp"

namespace pn::desktop {
namespace {

using test::Harness;

// Compared as a whole value, so the test using it pins both code and full message, where the
// helper below accepts any text in front of the message.
const Json kQuickShareCommandsNotInitialised = test::desktop_error("Internal", "core not initialised (call new_core first)");

// ASSERT_FALSE returns from this helper only, so the lookups below never run on a success value
// such as null, while the calling test carries on. The code must match exactly, the message only
// by its ending.
void quick_share_commands_expect_error(const Reply& r, std::string_view code, std::string_view message) {
  ASSERT_FALSE(r.ok);
  EXPECT_EQ(r.value["code"], code) << r.value.dump();
  EXPECT_TRUE(r.value["message"].get<std::string>().ends_with(message)) << r.value.dump();
}

// Members are destroyed in reverse order, so the harness and the session pointer in its state go
// before the fixture that opened the session.
struct QuickOpened {
  pn::test::SessionFixture f;
  Harness h;
  QuickOpened() { *h.state().session.lock() = f.open(); }
};

TEST(QuickShareCommands, BeforeNewCoreEachFails) {
  Harness h;
  // The scan payload lacks fields and would be refused for that once a session exists, as the link
  // table in the next test shows. Here it must get the not-initialised reply, so the session check
  // comes before the link is parsed.
  const std::pair<const char*, const char*> calls[] = {
      {"quick_share_show", "{}"},
      {"quick_share_begin_from_scan", R"({"payload":"pn-nearby://v1/quick?m=send"})"},
      {"quick_share_begin_from_code", R"({"code":"123456"})"},
      {"quick_share_confirm_sas", R"({"expectedSas":["a","b","c","d","e","f"]})"},
  };
  for (auto [name, args] : calls) {
    auto r = h.call(name, args);
    EXPECT_FALSE(r.ok) << name;
    EXPECT_EQ(r.value, kQuickShareCommandsNotInitialised) << name;
  }
}

TEST(QuickShareCommands, CheckTheirArgumentsBeforeTouchingAnything) {
  QuickOpened o;
  // A missing argument is answered with a plain string instead of a code and message object, so
  // the error helper can't be used on this reply.
  auto missing = o.h.call("quick_share_begin_from_code");
  ASSERT_FALSE(missing.ok);
  EXPECT_TRUE(missing.value.is_string()) << missing.value.dump();
  EXPECT_NE(missing.value.get<std::string>().find("invalid args `code` for command `quick_share_begin_from_code`"),
            std::string::npos);

  // The word count is checked first, whatever ceremonies exist.
  for (auto [words, count] : {std::pair{R"(["a","b","c","d","e"])", 5}, {R"(["a","b","c","d","e","f","g"])", 7},
                              {"[]", 0}}) {
    // The words are already JSON and go in unquoted: the first row sends
    // {"expectedSas":["a","b","c","d","e"]} and must be told "got 5".
    auto r = o.h.call("quick_share_confirm_sas", std::string(R"({"expectedSas":)") + words + "}");
    quick_share_commands_expect_error(r, "InvalidArgument", "quick-share SAS: expected 6 words, got " + std::to_string(count));
  }
  // Six words pass the count check, so the answer now comes from the step after it and the code
  // changes from InvalidArgument to Protocol.
  auto none = o.h.call("quick_share_confirm_sas", R"({"expectedSas":["a","b","c","d","e","f"]})");
  quick_share_commands_expect_error(none, "Protocol", "quick-share SAS: no armed window is waiting for a confirm");

  // "12a456" and "12345 " have the right length but hold a character that is no digit; the other
  // three have the wrong length.
  for (auto code : {"12a456", "1234567", "12345", "", "12345 "}) {
    auto r = o.h.call("quick_share_begin_from_code", std::string(R"({"code":")") + code + R"("})");
    quick_share_commands_expect_error(r, "InvalidArgument", "quick-share code must be 6 digits");
  }
  // The first two fail on the prefix. The third passes it and fails on a missing field; its text
  // stops at the opening backtick, so the test doesn't depend on which field is reported.
  const std::pair<const char*, const char*> links[] = {
      {"pn-nearby://v1/pair?dk=x", "not a pn-nearby://v1/quick? URI"},
      {"https://example.invalid/", "not a pn-nearby://v1/quick? URI"},
      {"pn-nearby://v1/quick?m=send", "quick-share QR: missing `"},
  };
  for (auto [link, text] : links) {
    auto r = o.h.call("quick_share_begin_from_scan", std::string(R"({"payload":")") + link + R"("})");
    ASSERT_FALSE(r.ok) << link;
    EXPECT_EQ(r.value["code"], "Protocol") << r.value.dump();
    EXPECT_NE(r.value["message"].get<std::string>().find(text), std::string::npos) << r.value.dump();
  }
  // Nothing was armed by any of them.
  EXPECT_EQ(o.h.call("quick_share_cancel").value, Json(nullptr));
  EXPECT_EQ(o.h.call("end_quick_share").value, Json(nullptr));
}

// Without Bluetooth a link is reached only at an address on this network:
// one naming none, or only a public one, is refused before anything is dialled.
TEST(QuickShareCommands, ALinkWithNoLanAddressIsRefusedWithoutARadio) {
  QuickOpened o;
  quick_share::QuickShareQr qr;
  qr.ek.fill(1);
  qr.dk.fill(2);
  qr.fp.fill(3);
  qr.n.fill(4);
  // Two minutes ahead on the fixture's clock, not the wall clock, so expiry can't be what gets the
  // link refused.
  qr.exp = static_cast<std::uint64_t>(o.f.clock->unix_now_ms()) + 120'000;
  qr.name = "Desk";
  qr.device_type = "desktop";
  for (const auto& addresses : {std::vector<std::string>{}, std::vector<std::string>{"203.0.113.5:53318"}}) {
    qr.addresses = addresses;
    auto r = o.h.call("quick_share_begin_from_scan", Json{{"payload", quick_share::write_qr(qr)}}.dump());
    quick_share_commands_expect_error(r, "InvalidArgument",
                 "quick-share QR advertises no reachable address and this device has no BLE rendezvous — turn "
                 "Bluetooth on, or ask for a code from a device on Wi-Fi");
  }
  EXPECT_TRUE(o.f.session->pairing->ceremonies().empty());
}

}  // namespace
}  // namespace pn::desktop

namespace pn::desktop {
namespace {

// Cancelling quick share also tears down a quick-send ceremony still under
// way; a plain pairing ceremony is not quick share's to end.
TEST(QuickShareCommands, CancelTearsDownTheQuickCeremoniesStillUnderWay) {
  pn::test::SessionFixture f;
  Harness h;
  auto core = f.open();
  *h.state().session.lock() = core;
  pairing::SasMismatchCounter counter;
  // The ceremony and the caller share one engine, so its state can still be read after the service
  // has dealt with the ceremony.
  auto add = [&](pairing::PairingMode mode, std::uint8_t seed) {
    auto engine = pairing::share_engine(
        pairing::PairingEngine::sender(mode, pn::pairing::test::device(seed), {nullptr, f.clock, &counter}));
    pairing::PairingCeremony c;
    c.engine = engine;
    EXPECT_TRUE(core->pairing->register_ceremony(engine->lock()->pairing_id_text(), std::move(c)));
    return engine;
  };
  auto quick = add(pairing::PairingMode::QuickSend, 1);
  auto plain = add(pairing::PairingMode::Sas, 2);
  ASSERT_EQ(h.call("quick_share_cancel").value, Json(nullptr));
  EXPECT_EQ(quick->lock()->state(), pairing::EngineState::Aborted);
  EXPECT_FALSE(plain->lock()->terminal());
  // Nothing left to tear down: both verbs still answer null.
  EXPECT_EQ(h.call("quick_share_cancel").value, Json(nullptr));
  EXPECT_EQ(h.call("end_quick_share").value, Json(nullptr));
  // Checked again because end_quick_share has run since, and it must spare the plain pairing too.
  EXPECT_FALSE(plain->lock()->terminal());
}

}  // namespace
}  // namespace pn::desktop
