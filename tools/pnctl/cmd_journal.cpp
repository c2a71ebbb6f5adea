// Subcommands over the journals: scrubbing, and a script that drives the
// logging stack and the journals in virtual time.
#include <charconv>
#include <iostream>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "command.hpp"
#include "domain/panic.hpp"
#include "obs/journal/journal.hpp"
#include "obs/journal/ring/scrub.hpp"
#include "obs/log/stack.hpp"
#include "obs/metrics/metrics.hpp"
#include "platform/clock/clock.hpp"

namespace {

std::string dump(const nlohmann::json& j) { return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace); }

pn::log::Fields fields_of(const nlohmann::json& j) {
  pn::log::Fields out;
  if (!j.is_object()) return out;
  for (const auto& [k, v] : j.items()) out.push_back({k, v.is_string() ? v.get<std::string>() : v.dump()});
  return out;
}

// One step of a journal script; false with a message for a step it cannot run.
bool run_step(const nlohmann::json& step, pn::ManualClock& clock, const std::string& dir, std::string& error) {
  namespace journal = pn::obs::journal;
  if (!step.is_object()) {
    error = "a step is a JSON object";
    return false;
  }
  if (step.contains("log")) {
    const std::string level = step.value("log", "");
    const std::string target = step.value("target", "pn::tool");
    const std::string message = step.value("message", "");
    const auto fields = fields_of(step.value("fields", nlohmann::json::object()));
    if (level == "debug") {
      pn::log::debug(target, fields, "{}", message);
    } else if (level == "info") {
      pn::log::info(target, fields, "{}", message);
    } else if (level == "warn") {
      pn::log::warn(target, fields, "{}", message);
    } else if (level == "error") {
      pn::log::error(target, fields, "{}", message);
    } else {
      error = "log level must be debug, info, warn or error";
      return false;
    }
  } else if (step.contains("advance_ms")) {
    clock.advance(std::chrono::milliseconds(step["advance_ms"].get<std::int64_t>()));
  } else if (step.contains("set_unix_ms")) {
    clock.set_unix_ms(step["set_unix_ms"].get<std::int64_t>());
  } else if (step.contains("journal_level")) {
    auto level = journal::journal_level_from_name(step.value("journal_level", ""));
    if (!level) {
      error = "unknown journal level";
      return false;
    }
    journal::set_journal_level(*level);
  } else if (step.contains("open")) {
    // What opening the core session does to the journals.
    journal::set_journal_dir(dir);
    journal::start_trace_writer();
    journal::enable_trace();
    journal::process_journals().note_previous_run_crash();
  } else if (step.contains("state")) {
    const nlohmann::json state = step["state"];
    journal::set_state_provider([state] {
      nlohmann::json s = state;
      if (s.is_object()) s["ring"] = journal::ring_len();
      return s;
    });
  } else if (step.contains("entry")) {
    const auto& e = step["entry"];
    journal::append_error_entry(e.value("action", ""), e.value("reason", ""), e.value("level", "info"), 0,
                                clock.unix_now_ms());
  } else if (step.contains("panic")) {
    pn::panic(step.value("panic", ""));
  } else {
    error = "unknown step " + dump(step);
    return false;
  }
  journal::process_journals().pump_trace_writer();
  return true;
}

}  // namespace

PNCTL_COMMAND(cmd_scrub, "scrub", "[text ...] : the journal scrubbing of each text (else a JSON array on stdin)") {
  nlohmann::json texts = nlohmann::json::array();
  if (!args.empty()) {
    for (const auto& a : args) texts.push_back(a);
  } else {
    texts = nlohmann::json::parse(pnctl::read_stdin(), nullptr, false);
    if (!texts.is_array()) return pnctl::usage_error("scrub reads a JSON array of texts on stdin");
  }
  nlohmann::json out = nlohmann::json::array();
  for (const auto& t : texts) {
    if (!t.is_string()) return pnctl::usage_error("scrub takes texts only");
    out.push_back(pn::obs::journal::scrub_text(t.get_ref<const std::string&>()));
  }
  fmt::print("{}\n", dump(out));
  return 0;
}

PNCTL_COMMAND(cmd_journal_script, "journal-script",
              "<dir> [start-unix-ms] : run logging steps (JSON lines on stdin) on a manual clock; "
              "log text on stdout, then a JSON summary line") {
  if (args.empty() || args.size() > 2) return pnctl::usage_error("journal-script takes a directory and a start time");
  std::int64_t start = 1'750'000'000'000;
  if (args.size() == 2) {
    auto [p, ec] = std::from_chars(args[1].data(), args[1].data() + args[1].size(), start);
    if (ec != std::errc() || p != args[1].data() + args[1].size())
      return pnctl::usage_error("'{}' is not a time in milliseconds", args[1]);
  }
  auto clock = std::make_shared<pn::ManualClock>(start);
  pn::obs::journal::configure_process_journals({clock, nullptr, /*manual_trace_writer=*/true});
  pn::obs::log::init_logging();

  std::string line;
  int n = 0;
  while (std::getline(std::cin, line)) {
    ++n;
    if (line.empty()) continue;
    const auto step = nlohmann::json::parse(line, nullptr, false);
    std::string error;
    if (step.is_discarded()) return pnctl::usage_error("line {}: not JSON", n);
    try {
      if (!run_step(step, *clock, args[0], error)) return pnctl::usage_error("line {}: {}", n, error);
    } catch (const nlohmann::json::exception& e) {
      return pnctl::usage_error("line {}: {}", n, e.what());
    }
  }
  const nlohmann::json summary{{"ring", pn::obs::journal::ring_len()},
                               {"metrics", pn::obs::metrics::snapshot()}};
  std::fflush(stdout);
  fmt::print("{}\n", dump(summary));
  return 0;
}
