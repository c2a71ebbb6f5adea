// Clipboard sync driven from the command line: opens the core on a data
// directory, prints every clipboard event as a JSON line, and takes one
// JSON operation a line on standard input (publish, history, text, enable,
// copy-to), each answered by a JSON line.
#include <cstdio>
#include <mutex>

#include <nlohmann/json.hpp>

#include "command.hpp"
#include "domain/crypto/encoding.hpp"
#include "runtime/core_session/core_session.hpp"

namespace {

std::mutex clip_print_lock;

void clip_emit(const nlohmann::ordered_json& line) {
  std::lock_guard l(clip_print_lock);
  fmt::print("{}\n", line.dump());
  std::fflush(stdout);
}

nlohmann::ordered_json status_line(std::string_view op, const pn::Status& s) {
  nlohmann::ordered_json out{{"event", std::string(op)}, {"ok", s.has_value()}};
  if (!s) out["error"] = s.error().display();
  return out;
}

class ClipPrinter final : public pn::clipboard::ClipboardListener {
 public:
  void on_clipboard_event(const pn::clipboard::ClipboardEvent& event) override {
    namespace ev = pn::clipboard::event;
    if (auto* t = std::get_if<ev::Text>(&event))
      clip_emit({{"event", "text"}, {"clip_id", t->clip_id}, {"origin", t->origin_device}, {"text", t->text}});
    else if (auto* p = std::get_if<ev::FilesPending>(&event))
      clip_emit({{"event", "files_pending"}, {"clip_id", p->clip_id}, {"files", p->files.size()}});
    else if (auto* r = std::get_if<ev::FilesReady>(&event))
      clip_emit({{"event", "files_ready"}, {"clip_id", r->clip_id}, {"paths", r->paths.size()}});
    else if (auto* f = std::get_if<ev::Failed>(&event))
      clip_emit({{"event", "failed"}, {"clip_id", f->clip_id}, {"error", f->error}});
    else
      clip_emit({{"event", "history_changed"}});
  }
};

}  // namespace

PNCTL_COMMAND(cmd_clipboard_run, "clipboard-run",
              "<data-dir> : opens the core, prints clipboard events as JSON lines and runs one JSON operation a line "
              "from stdin: {\"op\":\"publish\",\"text\":...}, {\"op\":\"history\"}, {\"op\":\"text\",\"key\":...}, "
              "{\"op\":\"enable\",\"on\":bool}, {\"op\":\"copy-to\",\"key\":...,\"device\":...}") {
  if (args.size() != 1) return pnctl::usage_error("clipboard-run takes <data-dir>");
  pn::OpenOptions o;
  o.data_dir = args[0];
  auto s = pn::CoreSession::open(std::move(o));
  if (!s) {
    fmt::print(stderr, "pnctl: clipboard-run: {}\n", s.error().display());
    return 1;
  }
  auto& core = **s;
  core.clipboard->set_listener(std::make_shared<ClipPrinter>());
  clip_emit({{"event", "ready"}, {"enabled", core.clipboard->is_enabled()}});
  for (const auto& line : pnctl::stdin_lines()) {
    auto in = nlohmann::json::parse(line, nullptr, false);
    const std::string op = in.is_object() ? in.value("op", "") : "";
    if (op == "publish") {
      clip_emit(status_line("published", core.clipboard_publish_text(in.value("text", ""))));
    } else if (op == "history") {
      clip_emit({{"event", "history"}, {"rows", core.clipboard->history_json()}});
    } else if (op == "text") {
      auto text = core.clipboard->history_entry(in.value("key", ""));
      clip_emit({{"event", "text_of"}, {"text", text ? nlohmann::json(*text) : nlohmann::json(nullptr)}});
    } else if (op == "enable") {
      clip_emit(status_line("enabled", core.clipboard_set_enabled(in.value("on", false))));
    } else if (op == "copy-to") {
      clip_emit(status_line("copied", core.clipboard_copy_entry_to_device(in.value("key", ""), in.value("device", ""))));
    } else {
      clip_emit({{"event", "unknown_op"}, {"line", line}});
    }
  }
  return 0;
}
