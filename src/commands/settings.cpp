#include "commands/settings.hpp"

#include <algorithm>

#include "commands/families.hpp"
#include "commands/offload.hpp"
#include "text/utf8.hpp"
#include "domain/error_code/error_code.hpp"
#include "runtime/core_session/core_session.hpp"
#include "runtime/core_session/verbs/local.hpp"

namespace pn::desktop::commands {

namespace {

namespace journal = obs::journal;

CrashCounter& client_crashes() {
  static CrashCounter counter;
  return counter;
}

Json optional_number(std::optional<std::uint32_t> v) { return v ? Json(*v) : Json(nullptr); }

Outcome auto_lock_minutes(CommandCtx& c) {
  PN_TRY(state, core_state(c));
  PN_TRY(core, state->core());
  return optional_number(core->settings().auto_lock_minutes());
}

// Only whether a PIN record exists leaves the core.
Outcome app_pin_set(CommandCtx& c) {
  PN_TRY(state, core_state(c));
  PN_TRY(core, state->core());
  return Json(core->settings().app_pin_is_set());
}

asio::awaitable<Outcome> set_auto_lock_minutes(CommandCtx c) {
  PN_CO_TRY(state, core_state(c));
  PN_CO_TRY(minutes, c.args().optional<std::uint32_t>("minutes"));
  PN_CO_TRY(core, state->core());
  co_return co_await run_offloaded_null(over_core(
      std::move(core), [minutes](const CoreHandle& core) { return core->settings().set_auto_lock_minutes(minutes); }),
      Offload::Local);
}

asio::awaitable<Outcome> set_read_receipts(CommandCtx c) {
  PN_CO_TRY(state, core_state(c));
  PN_CO_TRY(on, c.args().required<bool>("on"));
  PN_CO_TRY(core, state->core());
  co_return co_await run_offloaded_null(
      over_core(std::move(core), [on](const CoreHandle& core) { return core->settings().set_read_receipts(on); }),
      Offload::Local);
}

// The PIN guards the page, not these commands: setting or clearing asks for
// no PIN.
asio::awaitable<Outcome> set_app_pin(CommandCtx c) {
  PN_CO_TRY(state, core_state(c));
  PN_CO_TRY(pin, c.args().required<std::string>("pin"));
  PN_CO_TRY(core, state->core());
  co_return co_await run_offloaded_null(over_core(std::move(core), [pin = std::move(pin)](const CoreHandle& core) {
    return core->settings().set_app_pin_text(pin);
  }), Offload::Local);
}

asio::awaitable<Outcome> clear_app_pin(CommandCtx c) {
  PN_CO_TRY(state, core_state(c));
  PN_CO_TRY(core, state->core());
  co_return co_await run_offloaded_null(
      over_core(std::move(core), [](const CoreHandle& core) { return core->settings().set_app_pin(std::nullopt); }),
      Offload::Local);
}

asio::awaitable<Outcome> verify_app_pin(CommandCtx c) {
  PN_CO_TRY(state, core_state(c));
  PN_CO_TRY(pin, c.args().required<std::string>("pin"));
  PN_CO_TRY(core, state->core());
  std::function<Result<bool>()> body = over_core(
      std::move(core), [pin = std::move(pin)](const CoreHandle& core) { return core->settings().verify_app_pin(pin); });
  auto ran = co_await run_offloaded(std::move(body), Offload::Local);
  if (!ran) co_return reject(ran.error());
  if (!*ran) co_return reject(ran->error());
  co_return Json(**ran);
}

Outcome read_receipts(CommandCtx& c) {
  PN_TRY(state, core_state(c));
  PN_TRY(core, state->core());
  return Json(core->settings().read_receipts_enabled());
}

Outcome error_journal_read(CommandCtx& c) {
  PN_TRY(limit, c.args().required<std::uint32_t>("limit"));
  return read_journal_items(journal::process_journals(), limit);
}

Outcome error_journal_append(CommandCtx& c) {
  const Args args = c.args();
  PN_TRY(level, args.required<std::string>("level"));
  PN_TRY(tag, args.required<std::string>("tag"));
  PN_TRY(message, args.required<std::string>("message"));
  append_client_entry(journal::process_journals(), client_crashes(), level, tag, message);
  return Json(nullptr);
}

Outcome error_journal_path(CommandCtx&) {
  auto path = journal::error_journal_path();
  if (!path) return Json(nullptr);
  return Json(text::lossy_utf8(path->string()));
}

Outcome set_journal_level(CommandCtx& c) {
  PN_TRY(level, c.args().required<std::string>("level"));
  if (auto parsed = parse_journal_level(level)) journal::set_journal_level(*parsed);
  return Json(nullptr);
}

Outcome journal_level(CommandCtx&) {
  return Json(std::string(journal::journal_level_name(journal::journal_level())));
}

char ascii_upper(char ch) { return ch >= 'a' && ch <= 'z' ? static_cast<char>(ch - 'a' + 'A') : ch; }

bool ascii_iequal(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return ascii_upper(x) == ascii_upper(y);
         });
}

Json journal_item(const journal::Entry& e) {
  Json j = Json::object();
  j["ts_ms"] = e.ts;
  j["level"] = e.lvl;
  j["action"] = e.action;
  j["reason"] = e.reason;
  j["context_lines"] = e.ctx;
  j["suppressed"] = e.sup;
  j["code"] = e.code ? Json(error_code::code_text(*e.code)) : Json(nullptr);
  return j;
}

}  // namespace

std::uint32_t CrashCounter::next() {
  std::uint32_t seen = count_.load();
  while (seen != UINT32_MAX && !count_.compare_exchange_weak(seen, seen + 1)) {
  }
  return seen;
}

nlohmann::ordered_json read_journal_items(journal::Journals& journals, std::uint32_t limit) {
  Json items = Json::array();
  const auto path = journals.error_journal_path();
  if (!path || limit == 0) return items;
  auto entries = journal::read_error_entries(*path);
  if (entries.size() < limit) {
    auto older = journal::read_error_entries(journal::rotated_error_journal_path(*path));
    older.insert(older.end(), std::make_move_iterator(entries.begin()), std::make_move_iterator(entries.end()));
    entries = std::move(older);
  }
  const std::size_t keep = std::min<std::size_t>(entries.size(), limit);
  for (std::size_t i = 0; i < keep; ++i) items.push_back(journal_item(entries[entries.size() - 1 - i]));
  return items;
}

void append_client_entry(journal::Journals& journals, CrashCounter& crashes, std::string_view level,
                         std::string_view tag, std::string_view message) {
  const std::string action = "pn::client::" + std::string(tag);
  if (ascii_iequal(level, "crash")) {
    journals.submit(journals.make_record("crash", action, message, ""));
    // Crash reports reach the error journal whatever the journal level; the
    // first eight at once, later ones through their own throttle.
    if (crashes.next() < kCrashReportsUnthrottled)
      journals.append_error_entry(action, message, "crash", 0, journals.clock().unix_now_ms());
    else
      journals.append_suppressed(journal::SuppressionSlotId::PageCrashReports, action, message, "crash");
    return;
  }
  std::string upper(level);
  std::transform(upper.begin(), upper.end(), upper.begin(), ascii_upper);
  std::string_view name = "error";
  if (upper == "TRACE") name = "trace";
  else if (upper == "DEBUG") name = "debug";
  else if (upper == "INFO") name = "info";
  else if (upper == "WARN" || upper == "WARNING") name = "warn";
  journals.record_event(name, action, message, "");
}

std::optional<journal::JournalLevel> parse_journal_level(std::string_view level) {
  for (auto l : {journal::JournalLevel::Off, journal::JournalLevel::Error, journal::JournalLevel::Warn,
                 journal::JournalLevel::Info, journal::JournalLevel::Debug})
    if (ascii_iequal(level, journal::journal_level_name(l))) return l;
  return std::nullopt;
}

std::span<const CommandRow> settings_commands() {
  static const CommandRow rows[] = {
      {.name = "auto_lock_minutes", .sync = auto_lock_minutes},
      {.name = "set_auto_lock_minutes", .async = set_auto_lock_minutes},
      {.name = "app_pin_set", .sync = app_pin_set},
      {.name = "set_app_pin", .async = set_app_pin},
      {.name = "clear_app_pin", .async = clear_app_pin},
      {.name = "verify_app_pin", .async = verify_app_pin},
      {.name = "read_receipts", .sync = read_receipts},
      {.name = "set_read_receipts", .async = set_read_receipts},
      {.name = "error_journal_read", .sync = error_journal_read},
      {.name = "error_journal_append", .sync = error_journal_append},
      {.name = "error_journal_path", .sync = error_journal_path},
      {.name = "set_journal_level", .sync = set_journal_level},
      {.name = "journal_level", .sync = journal_level},
  };
  return rows;
}

}  // namespace pn::desktop::commands
