#pragma once
// What a later launch asked for: a share link is announced with "onShareLink"
// and kept for take_deep_link; a "--paste-into" request starts the paste;
// otherwise the window `main` comes forward. Runs on the UI thread.

#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace pn::desktop {

class SecondInstanceHost {
 public:
  virtual ~SecondInstanceHost() = default;
  // The emitter's entry; a failure is the emitter's to report.
  virtual void emit(std::string_view event, std::string payload_json) = 0;
  virtual void admit_paste(const std::string& folder) = 0;
  struct Failure {
    std::string request;  // "show", "unminimize", "set_focus"
    std::string error;
  };
  // Shows, unminimises and focuses `main` (nothing when it does not exist);
  // answers the requests that failed, in that order.
  virtual std::vector<Failure> raise_main_window() = 0;
};

// `cwd` is the later launch's working directory: a relative paste folder is
// taken relative to it, as the user who typed it meant.
void handle_second_instance(SecondInstanceHost& host, std::span<const std::string> args, const std::string& cwd);

}  // namespace pn::desktop
