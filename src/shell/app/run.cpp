#include "shell/app/run.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <unistd.h>

#include <csignal>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "clipboard/watcher.hpp"
#include "commands/mod.hpp"
#include "commands/offload.hpp"
#include "commands/share.hpp"
#include "domain/panic.hpp"
#include "obs/log/log.hpp"
#include "obs/log/stack.hpp"
#include "obs/log/targets.hpp"
#include "platform/fs/private_file.hpp"
#include "platform/relay/relay_settings.hpp"
#include "platform/thread/malloc_arenas.hpp"
#include "platform/thread/os_thread.hpp"
#include "runtime/core_session/core_session.hpp"
#include "runtime/core_session/data_dir.hpp"
#include "shell/app/app_handle.hpp"
#include "shell/app/dialogs.hpp"
#include "shell/app/notifications.hpp"
#include "shell/app/shell_app.hpp"
#include "shell/app/ui_thread.hpp"
#include "shell/bridge/bridge_message.hpp"
#include "shell/bridge/command_sink.hpp"
#include "shell/clipboard/paste_into.hpp"
#include "shell/config/app_context.hpp"
#include "shell/single_instance/instance_guard.hpp"
#include "shell/single_instance/second_instance.hpp"
#include "shell/single_instance/share_link.hpp"
#include "state/core_state.hpp"
#include "state/idle_sends.hpp"
#include "state/managed_state.hpp"
#include "runtime/core_session/verbs/nearby.hpp"

#ifndef PN_WEBRTC_STUN_VALUE
#define PN_WEBRTC_STUN_VALUE ""
#endif
#ifndef PN_WEBRTC_TURN_VALUE
#define PN_WEBRTC_TURN_VALUE ""
#endif
#ifndef PN_WEBRTC_TURN_USER_VALUE
#define PN_WEBRTC_TURN_USER_VALUE ""
#endif
#ifndef PN_WEBRTC_TURN_PASS_VALUE
#define PN_WEBRTC_TURN_PASS_VALUE ""
#endif

namespace pn::desktop::app {
namespace {

namespace fs = std::filesystem;

void set_env(const char* name, const char* value) {
  if (::setenv(name, value, 1) != 0) pn::panic(fmt::format("set {}: {}", name, std::strerror(errno)));
}

// The deployment's relay settings replace whatever the environment held.
// The TURN password goes to the core directly: children inherit the
// environment, and it has no business there.
void install_relay_settings() {
  set_env("PN_WEBRTC_STUN", PN_WEBRTC_STUN_VALUE);
  set_env("PN_WEBRTC_TURN", PN_WEBRTC_TURN_VALUE);
  set_env("PN_WEBRTC_TURN_USER", PN_WEBRTC_TURN_USER_VALUE);
  if (::unsetenv("PN_WEBRTC_TURN_PASS") != 0) pn::panic(fmt::format("unset PN_WEBRTC_TURN_PASS: {}", std::strerror(errno)));
  pn::relay::set_relay_settings(
      {PN_WEBRTC_STUN_VALUE, PN_WEBRTC_TURN_VALUE, PN_WEBRTC_TURN_USER_VALUE, PN_WEBRTC_TURN_PASS_VALUE});
}

bool env_set(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0';
}

std::string current_dir() {
  std::error_code ec;
  auto p = fs::current_path(ec);
  return ec ? std::string() : p.string();
}

class SecondLaunches {
 public:
  explicit SecondLaunches(ShellApp& app) : app_(app) {}
  void on_launch(ForwardedLaunch launch) {
    post_to_ui([this, launch = std::move(launch)] {
      pn::log::info(log_targets::desktop, "a later launch was handed over with {} argument(s)", launch.args.size());
      handle_second_instance(app_, launch.args, launch.cwd);
    });
  }

 private:
  ShellApp& app_;
};

}  // namespace

int run(int argc, char** argv) {
  pn::bound_malloc_arenas();
  pn::obs::log::init_logging();
  install_relay_settings();

  std::vector<std::string> args(argv, argv + argc);
  if (auto code = first_share_code(args)) commands::share::set_pending_deep_link(std::move(*code));

  // The folder the core opens: the single-instance socket falls back to it.
  const fs::path data = core_session::choose_data_dir();
  if (auto ec = fs_util::create_private_directories(data)) {
    std::fprintf(stderr, "[pellun] cannot create the data folder %s: %s\n", data.c_str(), ec.message().c_str());
    return 1;
  }

  // A later launch hands its arguments to the running instance and ends.
  std::unique_ptr<InstanceGuard> guard;
  auto dir = instance_dir(data);
  if (!dir) {
    pn::log::warn(log_targets::desktop, "single instance unavailable, running on our own: {}", dir.error().display());
  } else if (auto acquired = acquire_instance(*dir, {args, current_dir()}); !acquired) {
    pn::log::warn(log_targets::desktop, "single instance unavailable, running on our own: {}",
                  acquired.error().display());
  } else if (std::holds_alternative<Forwarded>(*acquired)) {
    pn::log::info(log_targets::desktop, "handed this launch to the running instance");
    return 0;
  } else if (const auto* unanswered = std::get_if<Unanswered>(&*acquired)) {
    // A second instance would share the first one's data: end instead.
    std::fprintf(stderr, "[pellun] pellun is already running but did not take this launch (%s); not starting another\n",
                 unanswered->reason.c_str());
    return 1;
  } else {
    guard = std::move(std::get<std::unique_ptr<InstanceGuard>>(*acquired));
  }

  if (!env_set("DISPLAY") && !env_set("WAYLAND_DISPLAY")) {
    std::fprintf(stderr, "pellun needs a graphical display: DISPLAY or WAYLAND_DISPLAY is not set\n");
    return 1;
  }

  // Native dialogs need no start; notifications do.
  init_notifications();

  // The context is built on a thread with an 8 MiB stack, waited for.
  std::optional<config::AppContext> context;
  {
    auto t = pn::spawn_os_thread(
        "pn-app-context", [&context] { context = config::generated_context(ui_files::embedded_ui_files()); },
        8 * 1024 * 1024);
    if (!t) pn::panic(fmt::format("unable to create thread with 8MiB stack: {}", t.error().message()));
    t->join();
  }
  if (!context) {
    std::fprintf(stderr, "[pellun] creating the application context failed\n");
    return 101;
  }

  g_set_prgname("pellun");
  g_set_application_name(std::string(config::kProductName).c_str());
  if (!gtk_init_check(&argc, &argv)) {
    const char* shown = env_set("WAYLAND_DISPLAY") ? std::getenv("WAYLAND_DISPLAY") : std::getenv("DISPLAY");
    std::fprintf(stderr, "error while running pellun desktop application: cannot open the display %s\n",
                 shown != nullptr ? shown : "");
    return 1;
  }
  mark_ui_thread();

  fs::path private_dir = dir ? *dir / "pellun-tray" : data / "tray";
  if (auto ec = fs_util::create_private_directories(private_dir)) {
    pn::log::warn(log_targets::desktop, "tray icons folder {}: {}", private_dir.string(), ec.message());
  }
  ShellApp app(*context, {data / "webview", data / "webview-cache", private_dir}, bridge::new_invoke_key());
  // The command dispatcher with the desktop's managed state: the pages'
  // program commands go there.
  auto states = std::make_shared<ManagedState>();
  states->manage(std::make_shared<CoreState>());
  auto dispatcher = std::make_shared<Dispatcher>(std::make_shared<ShellAppHandle>(app), states);
  app.set_command_sink(std::make_shared<bridge::DispatchSink>(dispatcher));
  clipboard::paste_into::set_confirm(confirm_paste_blocking);
  app.create_windows();
  app.setup_hook();
  if (const char* hook = std::getenv("PN_TEST_PAGE_HOOK"); hook != nullptr && std::string_view(hook) == "1") {
    app.start_test_hook();
  }

  SecondLaunches launches(app);
  if (guard) {
    if (auto ok = guard->start([&launches](ForwardedLaunch l) { launches.on_launch(std::move(l)); }); !ok) {
      pn::log::warn(log_targets::desktop, "single instance unavailable: {}", ok.error().display());
    }
  }

  // The end of a desktop session asks with SIGTERM: the program quits as by
  // its own Quit (no confirmation: the session is going either way).
  g_unix_signal_add(
      SIGTERM,
      [](gpointer shell) -> gboolean {
        pn::log::info(log_targets::desktop, "asked to quit (SIGTERM)");
        static_cast<ShellApp*>(shell)->exit_app(0);
        return G_SOURCE_REMOVE;
      },
      &app);

  const int code = app.run();
  // The windows and the web processes end with us. A pairing line already
  // queued for a peer (the confirmation a quit right after "verified" still
  // owes it) is let out first, briefly; then the core closes, so that no
  // receive is cut mid-write and no thread of it is still at work when the
  // process goes.
  if (auto* core_state = states->find<CoreState>()) {
    std::shared_ptr<pn::CoreSession> core = std::exchange(*core_state->session.lock(), nullptr);
    if (core) {
      pn::desktop::release_idle_sends(*core_state);
      (void)core->nearby_pairing().drain_lines(std::chrono::seconds(3));
      if (auto closed = pn::CoreSession::close(std::move(core), std::chrono::seconds(8)); !closed)
        pn::log::warn(log_targets::desktop, "closing the core at quit: {}", closed.error().display());
    }
  }
  clipboard::stop_watcher();
  close_offload_pools();
  if (auto left = pn::wait_detached_threads(std::chrono::seconds(5)); !left.empty())
    pn::log::warn(log_targets::desktop, "threads still running at quit: {}", fmt::join(left, ", "));
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(code);
}

}  // namespace pn::desktop::app
