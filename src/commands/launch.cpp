/*
 * Starts other programs for the desktop: default handlers, the file manager and settings tools.
 * The launchers here reach spawn_child through spawn_detached, which also collects the child's
 * exit status in a background thread. Showing a file first asks the file manager over the session
 * D-Bus and falls back to opening the folder. Settings launchers go through a list of candidates
 * in order and check PATH before starting one.
 */
#include "commands/launch.hpp"

#include <fcntl.h>
#include <gio/gio.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "obs/log/log.hpp"
#include "obs/log/targets.hpp"
#include "platform/thread/os_thread.hpp"

extern char** environ;

namespace pn::desktop::launch {

namespace {

// Bounds the wait for the ShowItems reply in reveal; when it runs out, the folder is opened
// instead.
constexpr int kShowItemsTimeoutMs = 5000;

}  // namespace

// Returns the child's pid or an error number. The pid is the caller's to wait for, or the ended
// child stays a zombie.
std::expected<pid_t, int> spawn_child(const std::vector<std::string>& argv, ChildIo io, bool search_path,
                                      bool own_group) {
  if (argv.empty()) return std::unexpected(ENOENT);
  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  const int targets[] = {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO};
  const int given[] = {io.in, io.out, io.err};
  // A negative descriptor means /dev/null. With in = -1 and out = err = 7, the child reads from
  // /dev/null and both its outputs go to 7.
  for (int i = 0; i < 3; ++i) {
    if (given[i] >= 0)
      posix_spawn_file_actions_adddup2(&actions, given[i], targets[i]);
    else
      posix_spawn_file_actions_addopen(&actions, targets[i], "/dev/null", i == 0 ? O_RDONLY : O_WRONLY, 0);
  }
  // Last, so the descriptors handed over above are closed too once copied.
  posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  if (own_group) {
    // Its own process group: a signal to ours does not reach the file manager.
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attr, 0);
  }
  pid_t pid = 0;
  const int rc = search_path ? posix_spawnp(&pid, args[0], &actions, &attr, args.data(), environ)
                             : posix_spawn(&pid, args[0], &actions, &attr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  // posix_spawn returns its error number directly, not through errno.
  if (rc != 0) return std::unexpected(rc);
  return pid;
}

// Success means only that the program was started; how it exits is not reported.
std::expected<void, std::string> spawn_detached(const std::vector<std::string>& argv) {
  if (argv.empty()) return std::unexpected(std::string("no program"));
  auto started = spawn_child(argv, {}, true, true);
  if (!started) return std::unexpected(std::string(std::strerror(started.error())));
  const pid_t pid = *started;
  // Collected when it ends, so no zombie stays behind; nobody waits for it.
  std::thread reaper([pid] {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  });
  // Named before detach, since a detached std::thread object no longer refers to its thread.
  name_std_thread(reaper, "pn-launch-reap");
  reaper.detach();
  return {};
}

// Looks for an executable regular file in the PATH directories; a name with a slash is refused.
// For "/usr/bin::/bin" it tries /usr/bin, skips the empty entry instead of taking it as the
// current directory, then tries /bin and stops, as no colon is left.
bool on_path(std::string_view program) {
  const char* path = std::getenv("PATH");
  if (!path || program.empty() || program.find('/') != std::string_view::npos) return false;
  std::string_view rest(path);
  while (true) {
    const auto colon = rest.find(':');
    const std::string_view dir = rest.substr(0, colon);
    if (!dir.empty()) {
      const std::string candidate = std::string(dir) + "/" + std::string(program);
      struct stat st{};
      if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0)
        return true;
    }
    if (colon == std::string_view::npos) return false;
    rest.remove_prefix(colon + 1);
  }
}

std::expected<void, std::string> open_with_default(const std::string& target) {
  return spawn_detached({"xdg-open", target});
}

// One error slot serves all steps because each runs only if the one before succeeded. A relative
// path has no file URI and so goes straight to the fallback. The D-Bus calls block the calling
// thread.
std::expected<void, std::string> reveal(const std::filesystem::path& file) {
  GError* error = nullptr;
  gchar* uri = g_filename_to_uri(file.c_str(), nullptr, &error);
  if (uri) {
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (bus) {
      const gchar* items[] = {uri, nullptr};
      GVariant* reply = g_dbus_connection_call_sync(
          bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1", "org.freedesktop.FileManager1",
          "ShowItems", g_variant_new("(^ass)", items, ""), nullptr, G_DBUS_CALL_FLAGS_NONE, kShowItemsTimeoutMs,
          nullptr, &error);
      g_object_unref(bus);
      if (reply) {
        g_variant_unref(reply);
        g_free(uri);
        return {};
      }
    }
    g_free(uri);
  }
  log::debug(log_targets::desktop_lib_commands_launch, "no file manager answered ShowItems ({}); opening the folder",
             error ? error->message : "no session bus");
  if (error) g_error_free(error);
  return open_with_default(file.parent_path().string());
}

bool start_first_installed(const std::vector<std::vector<std::string>>& candidates) {
  for (const auto& argv : candidates) {
    if (argv.empty() || !on_path(argv.front())) continue;
    // The first installed candidate decides: if it fails to start, later ones are not tried.
    return spawn_detached(argv).has_value();
  }
  return false;
}

bool start_settings(std::string_view pane) {
  const std::string p(pane);
  // Listed in order of preference; the last one is started without the pane.
  return start_first_installed({{"gnome-control-center", p}, {"systemsettings", p}, {"xfce4-settings-manager"}});
}

bool start_firewall_settings() { return start_first_installed({{"firewall-config"}, {"gufw"}}); }

}  // namespace pn::desktop::launch
