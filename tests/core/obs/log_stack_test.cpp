/*
 * Sends hand-made events through the logging stack and compares what each outlet received: the
 * text sink, guarded by a level filter, and the journal, which takes pn targets whatever the
 * filter says. The filter is also tested alone, parsed from text and from an environment variable.
 * The last cases end a child process by a panic and then read the journal file it left, so the
 * entry must reach the file before the process dies.
 */
#include "obs/log/stack.hpp"

#include <cstdlib>
#include <regex>
#include <sstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>

#include "domain/panic.hpp"
#include "journal_fixture.hpp"
#include "obs/journal/crash/crash.hpp"
#include "obs/log/filter.hpp"
#include "support/log_capture.hpp"

namespace pn::obs::log {
namespace {

using pn::log::Level;

TEST(LevelFilter, DefaultList) {
  const auto f = LevelFilter::defaults();
  struct Case {
    std::string_view target;
    Level level;
    bool shown;
  };
  // pn and pn_core targets are shown at info, while a desktop target needs warn.
  const Case cases[] = {
      {"pn::svc::nearby", Level::Info, true}, {"pn::svc::nearby", Level::Debug, false},
      {"pn_core::x", Level::Info, true},      {"desktop::tray", Level::Info, false},
      {"desktop::tray", Level::Warn, true},   {"pn", Level::Info, true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(f.enabled(c.target, c.level), c.shown) << c.target << " " << pn::log::level_text(c.level);
}

TEST(LevelFilter, Directives) {
  // Spaces around an item and empty items are ignored, and level names may be in capitals. A lone
  // level such as warn is the limit for targets that no other item matches.
  const auto f = LevelFilter::parse("warn,pn=info, pn::svc::nearby=debug ,,pn::sm=off,pn::wire=TRACE,pn::x");
  ASSERT_TRUE(f);
  EXPECT_TRUE(f->enabled("pn::svc::nearby::inner", Level::Debug));  // the longest prefix decides
  // Only pn=info matches this target, since pn::svc::nearby is a sibling and not a prefix of it.
  EXPECT_FALSE(f->enabled("pn::svc::presence", Level::Debug));
  EXPECT_FALSE(f->enabled("pn::sm", Level::Error));
  EXPECT_TRUE(f->enabled("pn::wire::ble", Level::Debug));  // trace lets debug through
  EXPECT_TRUE(f->enabled("pn::x", Level::Debug));          // a bare target: everything
  EXPECT_TRUE(f->enabled("other", Level::Warn));
  EXPECT_FALSE(f->enabled("other", Level::Info));

  // One bad item rejects the whole list, even beside a good one: "pn=info,=warn" gives no filter
  // at all.
  for (std::string_view bad : {"pn=loud", "pn=info,=warn", "pn[span]=info", "a=b=c", "pn=info,x y"})
    EXPECT_FALSE(LevelFilter::parse(bad)) << bad;
  // An empty text is valid, unlike a bad one, and gives a filter without directives.
  ASSERT_TRUE(LevelFilter::parse(""));
  EXPECT_TRUE(LevelFilter::parse("")->directives().empty());
  // A bare number is accepted as a level too, 3 being info.
  EXPECT_EQ(LevelFilter::parse("3")->limit_for("any"), LevelLimit::Info);
}

TEST(LevelFilter, FromTheEnvironment) {
  constexpr const char* kVar = "PN_LOG_TEST_FILTER";
  ::unsetenv(kVar);
  EXPECT_EQ(LevelFilter::from_env(kVar).directives().size(), 3u) << "missing: the default list";
  ::setenv(kVar, "pn=debug,nonsense=", 1);
  EXPECT_TRUE(LevelFilter::from_env(kVar).enabled("x", Level::Warn)) << "one invalid directive: the default list";
  // The valid pn=debug beside the bad item is not kept either, or debug would pass here.
  EXPECT_FALSE(LevelFilter::from_env(kVar).enabled("pn::a", Level::Debug));
  ::setenv(kVar, "", 1);
  EXPECT_FALSE(LevelFilter::from_env(kVar).enabled("pn::a", Level::Error)) << "empty: nothing is shown";
  ::setenv(kVar, "pn=\xff", 1);
  EXPECT_EQ(LevelFilter::from_env(kVar).directives().size(), 3u) << "not UTF-8: the default list";
  ::setenv(kVar, "pn::svc=debug", 1);
  EXPECT_TRUE(LevelFilter::from_env(kVar).enabled("pn::svc::nearby", Level::Debug));
  ::unsetenv(kVar);
}

class StackTest : public ::testing::Test, public journal::testing::JournalFixture {
 protected:
  // The sink keeps a reference to this stream, so the stream is declared first and outlives it.
  std::ostringstream out;
  std::shared_ptr<spdlog::sinks::ostream_sink_mt> sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(out);

  void emit(StandardStack& s, Level level, std::string_view target, std::string_view message,
            const pn::log::Fields& fields = {}) {
    s.on_event(pn::log::Event{level, target, message, fields});
  }
};

TEST_F(StackTest, TextOutputUsesTheFullLineFormat) {
  StandardStack stack(sink, LevelFilter::defaults(), journals);
  emit(stack, Level::Info, "pn::svc::nearby", "sent the offer", {{"peer", "ab12"}, {"n", "3"}});
  emit(stack, Level::Warn, "pn::svc::nearby", "peer refused");
  emit(stack, Level::Debug, "pn::svc::nearby", "not shown");
  emit(stack, Level::Error, "desktop::tray", "tray failed");
  const std::string text = out.str();
  // regex_match must cover the whole text, so the hidden debug line or other extra output would
  // fail it. Level names are right-aligned to five characters, which puts two spaces before INFO
  // and WARN and one before ERROR. The line breaks inside the raw string belong to the pattern.
  const std::regex line(
      R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z  INFO pn::svc::nearby: sent the offer peer=ab12 n=3
\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z  WARN pn::svc::nearby: peer refused
\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z ERROR desktop::tray: tray failed
)");
  EXPECT_TRUE(std::regex_match(text, line)) << text;
  EXPECT_EQ(text.find('\x1b'), std::string::npos) << "no colour codes";
}

TEST_F(StackTest, TheJournalLayerSeesEveryPnEventWhateverTheFilter) {
  // This filter lets nothing through, so whatever reaches the ring got there by the journal
  // layer's own rule.
  StandardStack stack(sink, *LevelFilter::parse(""), journals);
  emit(stack, Level::Debug, "pn::svc::nearby", "quiet detail", {{"k", "v"}});
  emit(stack, Level::Info, "pn::svc::nearby", "shown in the ring");
  // Neither this warning nor the next is taken, as their targets do not start with pn. The next
  // one is even shorter than that prefix.
  emit(stack, Level::Warn, "desktop::shell", "not a core target");
  emit(stack, Level::Warn, "p", "too short");
  EXPECT_TRUE(out.str().empty()) << "an empty filter shows nothing";
  const auto ctx = journals.ring_context_lines();
  ASSERT_EQ(ctx.size(), 2u);
  EXPECT_EQ(ctx[0], "1750000000000 debug pn::svc::nearby quiet detail k=v");
  EXPECT_EQ(ctx[1], "1750000000000  info pn::svc::nearby shown in the ring");
  // The two records that were taken are below warn, so no entry was written and the file does not
  // exist yet.
  EXPECT_FALSE(std::filesystem::exists(error_path()));
}

TEST_F(StackTest, AWarningTwiceWithinAQuarterSecondIsOneEntry) {
  StandardStack stack(sink, LevelFilter::defaults(), journals);
  emit(stack, Level::Warn, "pn::svc::a", "retrying", {{"attempt", "1"}});
  advance(200);
  // The fields differ from the first call, but 200 ms is under the 250 ms gap between entries, so
  // this one is only counted and shows up as sup 1 in the next entry.
  emit(stack, Level::Warn, "pn::svc::a", "retrying", {{"attempt", "2"}});
  advance(5000);
  emit(stack, Level::Warn, "pn::svc::a", "gave up");
  const auto e = errors();
  ASSERT_EQ(e.size(), 2u);
  EXPECT_EQ(e[1]["reason"], "gave up");
  EXPECT_EQ(e[1]["sup"], 1);
  EXPECT_EQ(e[0]["ctx"].back(), "1750000000000  warn pn::svc::a retrying attempt=1");
}

TEST(FallbackStack, PrintsPnTargetsInItsOwnFormat) {
  const pn::log::Fields fields{{"k", "v"}};
  // Unlike the full format, this one has a fixed prefix, no time and no colon after the target.
  // Levels are padded to five characters here too, and an event without fields ends right after
  // its message.
  EXPECT_EQ(FallbackStack::render(pn::log::Event{Level::Info, "pn::svc::x", "hello", fields}),
            "[pellun]  INFO pn::svc::x hello k=v\n");
  EXPECT_EQ(FallbackStack::render(pn::log::Event{Level::Error, "pn::a", "bad", {}}), "[pellun] ERROR pn::a bad\n");
}

TEST(PanicHook, MessageCarriesTheLocation) {
  // Taken once and used for both sides, so that file, line and column refer to the same point.
  const auto here = std::source_location::current();
  EXPECT_EQ(journal::crash::panic_message("boom 7", here),
            "boom 7 @ " + std::string(here.file_name()) + ":" + std::to_string(here.line()) + ":" +
                std::to_string(here.column()));
}

TEST(PanicHook, APanicIsJournalledBeforeTheProcessEnds) {
  pn::test::TempDir dir;
  pn::test::LogCapture capture;  // the test binary's stack is installed already
  // The block runs in a child process, so the directory and hook it sets do not change the parent,
  // which reads the file afterwards. The pattern is matched against the child's stderr.
  EXPECT_DEATH(
      {
        journal::set_journal_dir(dir.path());
        init_logging();
        init_logging();  // no second hook
        pn::panic(fmt::format("invariant {} broken", 42));
      },
      "invariant 42 broken");  // the earlier hook still prints it
  const auto entries = journal::read_error_entries(dir / "error-journal.jsonl");
  ASSERT_EQ(entries.size(), 1u) << "one hook, one entry";
  EXPECT_EQ(entries[0].action, "panic");
  EXPECT_EQ(entries[0].lvl, "crash");
  EXPECT_EQ(entries[0].sup, 0u);
  EXPECT_THAT(entries[0].reason, ::testing::MatchesRegex(R"(invariant 42 broken @ .*log_stack_test\.cpp:[0-9]+:[0-9]+)"));
  ASSERT_FALSE(entries[0].ctx.empty());
  // The panic goes into the ring before its entry is written, so it is the last line of its own
  // context.
  EXPECT_THAT(entries[0].ctx.back(), ::testing::HasSubstr("crash panic invariant 42 broken @ "));
}

TEST(PanicHook, APayloadThatIsNoTextIsNamedSo) {
  pn::test::TempDir dir;
  // The exception is thrown in a separate thread because one leaving the block directly would be
  // caught by the death test and would not end the process. Escaping from a thread function, it
  // leads to std::terminate, where the hook meets an int and uses a fixed text as the message.
  EXPECT_DEATH(
      {
        journal::set_journal_dir(dir.path());
        journal::crash::install_panic_hook();
        std::thread([] { throw 42; }).join();
      },
      "panic payload is not a string");
  const auto entries = journal::read_error_entries(dir / "error-journal.jsonl");
  ASSERT_EQ(entries.size(), 1u);
  // Only the beginning is compared; what follows the @ is left open.
  EXPECT_THAT(entries[0].reason, ::testing::StartsWith("panic payload is not a string @ "));
}

}  // namespace
}  // namespace pn::obs::log
