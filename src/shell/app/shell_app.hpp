#pragma once
// The running desktop program: the two windows with their web views on one
// persistent web context, the "pellun" scheme answering from the embedded
// files, the bridge to each page, the tray entry, and what closing,
// focusing and later launches do. Lives on the UI thread; the entry points
// marked so may be called from any thread.

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include <webkit2/webkit2.h>

#include "shell/bridge/command_sink.hpp"
#include "shell/config/app_context.hpp"
#include "shell/quit_guard/quit_guard.hpp"
#include "shell/single_instance/second_instance.hpp"
#include "shell/tray/tray.hpp"

namespace pn::desktop::app {

class TrayIndicator;

struct ShellOptions {
  std::filesystem::path web_data_dir;   // the web view's profile (local storage)
  std::filesystem::path web_cache_dir;
  std::filesystem::path private_dir;    // owner-only scratch (tray icons)
};

class ShellApp : public quit_guard::QuitHost, public tray::TrayActions, public SecondInstanceHost {
 public:
  ShellApp(const config::AppContext& context, ShellOptions options, std::string invoke_key);
  ~ShellApp() override;

  // Creates the windows, `main` first, each pointed at its page.
  void create_windows();
  // The tray half of the setup hook, then the running-transfer subscription.
  void setup_hook();
  // Runs the loop; answers the exit code asked for.
  int run();
  // For the black-box tests only, never on in use: scripts read from
  // standard input are run in a window's page, each answer printed.
  void start_test_hook();

  // Where the pages' program commands go; set before the windows exist.
  void set_command_sink(std::shared_ptr<bridge::CommandSink> sink);
  // Any thread: the tray entry, once a tray host shows it.
  std::shared_ptr<tray::TrayHost> tray_host();

  // Any thread: evaluates the event in every window's page and feeds the
  // shell's own listeners of the name.
  void broadcast(std::string name, std::string payload_json);

  // QuitHost
  void ask(std::function<void(bool quit)> answer) override;
  void exit_app(int code) override;
  // TrayActions
  void show_window(std::string_view label) override;
  void request_quit() override;
  // SecondInstanceHost
  void emit(std::string_view event, std::string payload_json) override;
  void admit_paste(const std::string& folder) override;
  std::vector<Failure> raise_main_window() override;

  struct Window;

 private:
  void on_script_message(Window& w, std::string json, WebKitScriptMessageReply* reply, JSCContext* ctx);
  void close_requested(Window& w);
  Window* find(std::string_view label);

  const config::AppContext& context_;
  ShellOptions options_;
  std::string key_;
  WebKitWebContext* web_context_ = nullptr;
  std::vector<std::unique_ptr<Window>> windows_;
  std::shared_ptr<TrayIndicator> tray_;
  std::mutex tray_host_mutex_;
  std::shared_ptr<tray::TrayHost> tray_host_;
  std::shared_ptr<bridge::CommandSink> sink_;
  int exit_code_ = 0;
};

}  // namespace pn::desktop::app
