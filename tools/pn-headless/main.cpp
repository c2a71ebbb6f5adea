// pn-headless: the desktop dispatcher and its managed state without a
// window. Reads one call per line on stdin and writes every answer and every
// emitted event as one JSON line on stdout (see README.md).

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <iostream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "clipboard/watcher.hpp"
#include "commands/lifecycle.hpp"
#include "commands/mod.hpp"
#include "commands/offload.hpp"
#include "domain/crypto/encoding.hpp"
#include "domain/record/json_value.hpp"
#include "events/emitter.hpp"
#include "net_cost/net_cost.hpp"
#include "platform/net_cost/registry.hpp"
#include "platform/thread/malloc_arenas.hpp"
#include "platform/thread/os_thread.hpp"
#include "runtime/core_session/core_session.hpp"
#include "state/app_identity.hpp"
#include "state/core_state.hpp"
#include "state/idle_sends.hpp"
#include "socket_awdl_link.hpp"
#include "veth_peer_wifi_port.hpp"
#include "runtime/core_session/verbs/nearby.hpp"

namespace {

using pn::desktop::Json;

// stdout, one whole line at a time from any thread.
class Lines {
 public:
  void write(const std::string& line) {
    std::lock_guard lock(mutex_);
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
  }

 private:
  std::mutex mutex_;
};

// The answers of file dialogs, queued by input lines in the order they come;
// a dialog takes the oldest, waiting for one while input lasts.
class DialogAnswers {
 public:
  void push(std::optional<std::string> path) {
    {
      std::lock_guard lock(mutex_);
      queue_.push_back(std::move(path));
    }
    cv_.notify_all();
  }
  void close() {
    {
      std::lock_guard lock(mutex_);
      closed_ = true;
    }
    cv_.notify_all();
  }
  // The next answer; cancelled once input has ended with none left.
  std::optional<std::string> take() {
    std::unique_lock lock(mutex_);
    cv_.wait(lock, [&] { return !queue_.empty() || closed_; });
    if (queue_.empty()) return std::nullopt;
    auto next = std::move(queue_.front());
    queue_.pop_front();
    return next;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<std::optional<std::string>> queue_;
  bool closed_ = false;
};

class HeadlessApp final : public pn::desktop::AppHandle {
 public:
  HeadlessApp(Lines& out, DialogAnswers& dialogs) : out_(out), dialogs_(dialogs) {}

  std::expected<void, std::string> broadcast(std::string_view name, std::string_view payload_json) override {
    out_.write(fmt::format(R"({{"type":"event","name":{},"payload":{}}})", Json(std::string(name)).dump(), payload_json));
    return {};
  }
  void show_main_window() override { out_.write(R"({"type":"window","label":"main","op":"show"})"); }
  std::shared_ptr<pn::desktop::TrayPainter> tray_entry(std::string_view) override { return nullptr; }

  std::optional<pn::desktop::PickedFile> pick_file_blocking(const pn::desktop::FileFilter& filter) override {
    Json line = Json::object();
    line["type"] = "dialog";
    line["kind"] = "open_file";
    line["filters"] = Json::array({Json{{"name", filter.name}, {"extensions", filter.extensions}}});
    out_.write(line.dump(-1, ' ', false, Json::error_handler_t::replace));
    auto path = dialogs_.take();
    if (!path) return std::nullopt;
    return pn::desktop::PickedFile{std::move(*path), {}};
  }

  // A folder picker takes its answer from the same queue.
  std::optional<pn::desktop::PickedFile> pick_folder_blocking() override {
    out_.write(R"({"type":"dialog","kind":"folder"})");
    auto path = dialogs_.take();
    if (!path) return std::nullopt;
    return pn::desktop::PickedFile{std::move(*path), {}};
  }

  std::expected<void, std::string> show_notification(const std::string& title, const std::string& body) override {
    Json line = Json::object();
    line["type"] = "notification";
    line["title"] = title;
    line["body"] = body;
    out_.write(line.dump(-1, ' ', false, Json::error_handler_t::replace));
    return {};
  }

 private:
  Lines& out_;
  DialogAnswers& dialogs_;
};

// Calls not yet answered.
class InFlight {
 public:
  void add() {
    std::lock_guard lock(mutex_);
    ++count_;
  }
  // Notifies under the lock: once the count is 0, main may destroy this
  // object as soon as its wait can take the lock.
  void done() {
    std::lock_guard lock(mutex_);
    --count_;
    cv_.notify_all();
  }
  void wait_idle() {
    std::unique_lock lock(mutex_);
    cv_.wait(lock, [&] { return count_ == 0; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::size_t count_ = 0;
};

std::string host_error(std::size_t line, std::string_view message) {
  Json j = Json::object();
  j["type"] = "host-error";
  j["line"] = line;
  j["message"] = std::string(message);
  return j.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::string reply_line(const Json& id, const pn::desktop::Reply& reply) {
  // The reply's own text, so a result that cannot be written is answered
  // the way the shell answers it.
  const std::string body = pn::desktop::reply_text(reply);
  return fmt::format(R"({{"type":"reply","id":{},{})", id.dump(-1, ' ', false, Json::error_handler_t::replace), body.substr(1));
}

const pn::record::Value* member(const pn::record::Value& obj, std::string_view key, pn::record::Kind kind) {
  const auto* v = obj.find(key);
  return v != nullptr && v->kind == kind ? v : nullptr;
}

}  // namespace

int main() {
  pn::bound_malloc_arenas();
  Lines out;
  InFlight in_flight;
  DialogAnswers dialogs;
  auto app = std::make_shared<HeadlessApp>(out, dialogs);
  auto states = std::make_shared<pn::desktop::ManagedState>();
  states->manage(std::make_shared<pn::desktop::CoreState>());
  // PN_HEADLESS_MANUAL_CLOCK: the session's clock moves only on "clock"
  // lines; its wall time starts at the machine's now ("1") or at the Unix
  // milliseconds given.
  std::shared_ptr<pn::ManualClock> manual;
  std::optional<pn::desktop::commands::PlatformWiring> wiring;
  if (const char* v = std::getenv("PN_HEADLESS_MANUAL_CLOCK"); v != nullptr && *v != '\0') {
    std::int64_t start = pn::system_clock()->unix_now_ms();
    if (std::string_view(v) != "1") start = std::strtoll(v, nullptr, 10);
    manual = std::make_shared<pn::ManualClock>(start);
    wiring = pn::desktop::commands::platform_wiring();
    wiring->open_session = [manual](const std::filesystem::path& dir, pn::PlatformAdapters adapters) {
      pn::OpenOptions o;
      o.data_dir = dir;
      o.platform = std::move(adapters);
      o.clock = manual;
      return pn::CoreSession::open(std::move(o));
    };
  }
  // PN_HEADLESS_PEER_WIFI_VETH: the peer Wi-Fi port forms its groups as a
  // veth pair into the test namespace named.
  if (const char* v = std::getenv("PN_HEADLESS_PEER_WIFI_VETH"); v != nullptr && *v != '\0') {
    auto port = pn::headless::make_veth_peer_wifi_port(v);
    if (!port) {
      std::fprintf(stderr, "pn-headless: PN_HEADLESS_PEER_WIFI_VETH is not a namespace name\n");
      return 2;
    }
    if (!wiring) wiring = pn::desktop::commands::platform_wiring();
    wiring->peer_wifi_port = [port] { return port; };
  }
  // PN_HEADLESS_AWDL_DIR: the awdl lane runs over a stand-in link, a Unix
  // socket in the directory named, with a port whose only lane is awdl.
  if (const char* v = std::getenv("PN_HEADLESS_AWDL_DIR"); v != nullptr && *v != '\0') {
    pn::platform::awdl::AwdlRegistry::process().set_link(pn::headless::make_socket_awdl_link(v));
    auto port = pn::headless::make_awdl_peer_wifi_port();
    if (!wiring) wiring = pn::desktop::commands::platform_wiring();
    wiring->peer_wifi_port = [port] { return port; };
  }
  if (wiring) states->manage(std::make_shared<pn::desktop::commands::PlatformWiring>(std::move(*wiring)));
  pn::desktop::Dispatcher dispatcher(app, states);

  std::string line;
  std::size_t number = 0;
  while (std::getline(std::cin, line)) {
    ++number;
    if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
    auto parsed = pn::record::parse(line);
    if (!parsed || parsed->kind != pn::record::Kind::Object) {
      out.write(host_error(number, parsed ? "a call is a JSON object" : parsed.error().display()));
      continue;
    }
    const pn::record::Value& msg = *parsed;
    const Json id = msg.find("id") ? pn::record::to_json(*msg.find("id")) : Json(nullptr);

    if (const auto* op = member(msg, "op", pn::record::Kind::String); op && op->text == "emit") {
      const auto* event = member(msg, "event", pn::record::Kind::String);
      if (event == nullptr) {
        out.write(host_error(number, "an emit names its event"));
        continue;
      }
      const auto* payload = msg.find("payload");
      pn::desktop::events::emit_event(*app, event->text, payload ? pn::record::to_json(*payload) : Json(nullptr));
      out.write(reply_line(id, pn::desktop::Reply{true, Json(nullptr)}));
      continue;
    }

    if (const auto* op = member(msg, "op", pn::record::Kind::String); op && op->text == "net_cost") {
      // What the platform would answer next: the registered provider's byte.
      const auto* reading = member(msg, "reading", pn::record::Kind::Unsigned);
      auto provider = std::dynamic_pointer_cast<pn::desktop::net_cost::NetCostProvider>(
          pn::platform::net_cost::provider());
      if (reading == nullptr || reading->unsigned_value > 255) {
        out.write(host_error(number, "a net_cost line names its \"reading\", 0 to 255"));
      } else if (!provider) {
        out.write(host_error(number, "no network-cost provider is registered (new_core first)"));
      } else {
        provider->set_reading(static_cast<std::uint8_t>(reading->unsigned_value));
        const auto cost = pn::platform::net_cost::current_cost();
        out.write(reply_line(id, pn::desktop::Reply{true, Json{{"cost", static_cast<int>(cost)}}}));
      }
      continue;
    }

    if (const auto* op = member(msg, "op", pn::record::Kind::String); op && op->text == "clock") {
      const auto* advance = member(msg, "advance_ms", pn::record::Kind::Unsigned);
      if (!manual) {
        out.write(host_error(number, "the clock is the machine's (set PN_HEADLESS_MANUAL_CLOCK=1)"));
      } else if (advance == nullptr) {
        out.write(host_error(number, "a clock line names its \"advance_ms\""));
      } else {
        manual->advance(std::chrono::milliseconds(advance->unsigned_value));
        out.write(reply_line(id, pn::desktop::Reply{true, Json{{"monotonic_ms", manual->monotonic_ms()}}}));
      }
      continue;
    }

    if (const auto* op = member(msg, "op", pn::record::Kind::String); op && op->text == "dialog") {
      // The answer of the next file dialog: a path, or null to cancel it.
      const auto* path = msg.find("path");
      if (path == nullptr || (path->kind != pn::record::Kind::String && path->kind != pn::record::Kind::Null)) {
        out.write(host_error(number, "a dialog line names its \"path\", a string or null"));
        continue;
      }
      dialogs.push(path->kind == pn::record::Kind::String ? std::optional<std::string>(path->text) : std::nullopt);
      continue;
    }

    const auto* cmd = member(msg, "cmd", pn::record::Kind::String);
    if (cmd == nullptr) {
      out.write(host_error(number, "a call names its command in \"cmd\""));
      continue;
    }
    pn::desktop::Invocation inv;
    inv.command = cmd->text;
    const auto* window = member(msg, "window", pn::record::Kind::String);
    inv.window_label = window ? window->text : std::string(pn::desktop::kMainWindow);
    if (const auto* bytes = member(msg, "bytes", pn::record::Kind::String)) {
      auto raw = pn::encoding::base64_decode(bytes->text);
      if (!raw) {
        out.write(host_error(number, "\"bytes\" is not base64"));
        continue;
      }
      inv.payload = pn::desktop::RawBody{std::move(*raw)};
    } else if (const auto* args = msg.find("args")) {
      inv.payload = *args;
    }
    in_flight.add();
    inv.resolver = pn::desktop::Resolver([&out, &in_flight, id](pn::desktop::Reply reply) {
      out.write(reply_line(id, reply));
      in_flight.done();
    });
    dispatcher.invoke(std::move(inv));
  }
  // A dialog still open when input ends is cancelled.
  dialogs.close();
  in_flight.wait_idle();
  // As the shell does on quitting: a pairing line queued for a peer goes out
  // first; then the core closes and its threads end before the process does.
  // A manual clock moved only on "clock" lines, which have ended: it runs on
  // by itself meanwhile, or a closing task asleep on it would never wake.
  std::atomic<bool> closed_down{false};
  std::thread ticking;
  if (manual) {
    ticking = std::thread([&manual, &closed_down] {
      while (!closed_down.load()) {
        manual->advance(std::chrono::milliseconds(100));
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    });
    pn::name_std_thread(ticking, "pn-headless-clock");
  }
  int code = 0;
  if (auto* core_state = states->find<pn::desktop::CoreState>()) {
    std::shared_ptr<pn::CoreSession> core = std::exchange(*core_state->session.lock(), nullptr);
    if (core) {
      pn::desktop::release_idle_sends(*core_state);
      (void)core->nearby_pairing().drain_lines(std::chrono::seconds(3));
      if (auto closed = pn::CoreSession::close(std::move(core), std::chrono::seconds(20)); !closed) {
        std::fprintf(stderr, "pn-headless: closing the core: %s\n", closed.error().display().c_str());
        code = 3;
      }
    }
  }
  pn::desktop::clipboard::stop_watcher();
  pn::desktop::close_offload_pools();
  if (auto left = pn::wait_detached_threads(std::chrono::seconds(20)); !left.empty()) {
    std::fprintf(stderr, "pn-headless: threads still running at exit: %s\n", fmt::format("{}", fmt::join(left, ", ")).c_str());
    code = 3;
  }
  closed_down.store(true);
  if (ticking.joinable()) ticking.join();
  return code;
}
