#pragma once
// The single-instance guard: a per-user Unix socket. The first launch binds
// it and accepts on a thread of its own, reading each connection on a thread
// of its own within a short deadline; a later launch connects, hands over
// its arguments and working directory, and exits. Both ends check that the
// other runs as the same user; the folder holding the socket must be ours
// and closed to others.

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "domain/pn_error.hpp"

namespace pn::desktop {

struct ForwardedLaunch {
  std::vector<std::string> args;
  std::string cwd;
  friend bool operator==(const ForwardedLaunch&, const ForwardedLaunch&) = default;
};

// Bounds of one forwarded launch.
inline constexpr std::size_t kMaxForwardedBytes = 65536;
inline constexpr std::size_t kMaxForwardedArgs = 1024;

// The wire form: "PNSI1", then little-endian u32 counts and lengths.
std::string encode_launch(const ForwardedLaunch& launch);
pn::Result<ForwardedLaunch> decode_launch(std::string_view bytes);

class InstanceGuard {
 public:
  ~InstanceGuard();
  InstanceGuard(const InstanceGuard&) = delete;
  InstanceGuard& operator=(const InstanceGuard&) = delete;

  // Starts the listener thread; `on_launch` runs there for each later launch.
  pn::Status start(std::function<void(ForwardedLaunch)> on_launch);
  const std::filesystem::path& socket_path() const { return path_; }

  struct Impl;

 private:
  friend struct Acquire;
  explicit InstanceGuard(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
  std::filesystem::path path_;
};

// Handed over to the running instance.
struct Forwarded {};

// A listener is there but did not take the launch (busy, silent, or the
// launch is over the bound): this launch must not run on its own.
struct Unanswered {
  std::string reason;
};

// How long each side waits. The running instance reads one launch within
// `serve_ms` of accepting it; a later launch waits `answer_ms` in all for
// the acknowledgement, longer than the other side's bound, so a launch it
// gave up on was never taken.
struct InstanceTimes {
  int serve_ms = 2000;
  int answer_ms = 5000;
};

// Launches read at once by the running instance; more are refused.
inline constexpr int kMaxLaunchesInFlight = 4;

using Acquired = std::variant<std::unique_ptr<InstanceGuard>, Forwarded, Unanswered>;

// Becomes the running instance (the guard), or forwards `self` to the one
// already running. `dir` must be a folder this user owns that nobody else
// can write to.
pn::Result<Acquired> acquire_instance(const std::filesystem::path& dir, const ForwardedLaunch& self,
                                      InstanceTimes times = {});

// $XDG_RUNTIME_DIR when it passes the owner check, else `fallback` (created
// 0700 when missing).
pn::Result<std::filesystem::path> instance_dir(const std::filesystem::path& fallback);

// The check `acquire_instance` applies to its folder.
pn::Status check_private_dir(const std::filesystem::path& dir);

}  // namespace pn::desktop
