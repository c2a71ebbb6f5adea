// Clipboard sync driven from the command line: opens the core on a data
// directory, prints every clipboard event as a JSON line, and takes one
// JSON operation a line on standard input (publish, publish-files, fetch,
// files, read, history, text, enable, copy-to), each answered by a JSON line.
#include <cstdio>
#include <fstream>
#include <mutex>
#include <vector>

#include <nlohmann/json.hpp>

#include "command.hpp"
#include "domain/crypto/encoding.hpp"
#include "runtime/core_session/core_session.hpp"
#include "runtime/core_session/verbs/local.hpp"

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
    {
      nlohmann::ordered_json paths = nlohmann::ordered_json::array();
      for (const auto& p : r->paths) paths.push_back(p.string());
      clip_emit({{"event", "files_ready"}, {"clip_id", r->clip_id}, {"paths", paths}});
    }
    else if (auto* f = std::get_if<ev::Failed>(&event))
      clip_emit({{"event", "failed"}, {"clip_id", f->clip_id}, {"error", f->error}});
    else
      clip_emit({{"event", "history_changed"}});
  }
};

// Reads a streamed clip file whole through the clip's stream into `to`,
// as a paste does: each read waits for its bytes.
nlohmann::ordered_json read_clip_file(pn::CoreSession& core, const std::string& clip_id, const std::string& name,
                                      const std::string& to) {
  std::ofstream out(to, std::ios::binary | std::ios::trunc);
  if (!out) return {{"event", "read"}, {"ok", false}, {"error", "cannot open " + to}};
  std::vector<std::uint8_t> buffer(1 << 20);
  std::uint64_t offset = 0;
  while (true) {
    auto got = core.clipboard->streams().read_at(core.clipboard->fs(), clip_id, name, offset, buffer);
    if (!got) return {{"event", "read"}, {"ok", false}, {"bytes", offset}, {"error", got.error().display()}};
    if (*got == 0) break;
    out.write(reinterpret_cast<const char*>(buffer.data()), static_cast<std::streamsize>(*got));
    offset += *got;
  }
  return {{"event", "read"}, {"ok", true}, {"bytes", offset}};
}

}  // namespace

PNCTL_COMMAND(cmd_clipboard_run, "clipboard-run",
              "<data-dir> : opens the core, prints clipboard events as JSON lines and runs one JSON operation a line "
              "from stdin: {\"op\":\"publish\",\"text\":...}, {\"op\":\"publish-files\",\"paths\":[...]}, "
              "{\"op\":\"fetch\",\"clip_id\":...}, {\"op\":\"files\",\"clip_id\":...}, "
              "{\"op\":\"read\",\"clip_id\":...,\"name\":...,\"to\":path}, "
              "{\"op\":\"history\"}, {\"op\":\"text\",\"key\":...}, "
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
      clip_emit(status_line("published", core.clipboard_sync().publish_text(in.value("text", ""))));
    } else if (op == "publish-files") {
      std::vector<std::filesystem::path> paths;
      if (in.contains("paths") && in["paths"].is_array())
        for (const auto& p : in["paths"])
          if (p.is_string()) paths.emplace_back(p.get<std::string>());
      auto id = core.clipboard_sync().publish_files(paths);
      nlohmann::ordered_json out{{"event", "published_files"}, {"ok", id.has_value()}};
      if (id)
        out["clip_id"] = *id;
      else
        out["error"] = id.error().display();
      clip_emit(out);
    } else if (op == "fetch") {
      clip_emit(status_line("fetched", core.clipboard_sync().fetch(in.value("clip_id", ""))));
    } else if (op == "files") {
      auto list = core.clipboard->streams().file_list(in.value("clip_id", ""));
      nlohmann::ordered_json out{{"event", "files"}, {"ok", list.has_value()}};
      if (list) {
        out["files"] = nlohmann::ordered_json::array();
        for (const auto& [name, size] : *list) out["files"].push_back({{"name", name}, {"size", size}});
      } else {
        out["error"] = list.error().display();
      }
      clip_emit(out);
    } else if (op == "read") {
      clip_emit(read_clip_file(core, in.value("clip_id", ""), in.value("name", ""), in.value("to", "")));
    } else if (op == "history") {
      clip_emit({{"event", "history"}, {"rows", core.clipboard->history_json()}});
    } else if (op == "text") {
      auto text = core.clipboard->history_entry(in.value("key", ""));
      clip_emit({{"event", "text_of"}, {"text", text ? nlohmann::json(*text) : nlohmann::json(nullptr)}});
    } else if (op == "enable") {
      clip_emit(status_line("enabled", core.clipboard_sync().set_enabled(in.value("on", false))));
    } else if (op == "copy-to") {
      clip_emit(status_line("copied", core.clipboard_sync().copy_entry_to_device(in.value("key", ""), in.value("device", ""))));
    } else {
      clip_emit({{"event", "unknown_op"}, {"line", line}});
    }
  }
  return 0;
}
