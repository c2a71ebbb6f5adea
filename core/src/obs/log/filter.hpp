#pragma once
// The text output's level filter: directives "target=level", "level" or
// "target", the most specific matching target prefix deciding.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "obs/log/log.hpp"

namespace pn::obs::log {

// The environment variable read at start-up, and the list used without it.
inline constexpr std::string_view kLogFilterVar = "PN_LOG";
inline constexpr std::string_view kDefaultLogFilter = "pn=info,pn_core=info,warn";

// Off lets nothing through; Trace lets through what Debug does.
enum class LevelLimit : std::uint8_t { Off, Error, Warn, Info, Debug, Trace };

class LevelFilter {
 public:
  struct Directive {
    std::string target;  // empty: every target
    LevelLimit limit;
  };

  // Nothing when any piece is not a valid directive. Empty pieces are skipped.
  static std::optional<LevelFilter> parse(std::string_view text);
  static LevelFilter defaults();
  // The variable's directives; the default list when it is missing, not
  // valid UTF-8 or holds an invalid directive. Set but empty: no directives.
  static LevelFilter from_env(std::string_view var = kLogFilterVar);

  // The limit for a target: that of the longest matching directive.
  LevelLimit limit_for(std::string_view target) const;
  bool enabled(std::string_view target, pn::log::Level level) const;
  const std::vector<Directive>& directives() const { return directives_; }

 private:
  std::vector<Directive> directives_;
};

}  // namespace pn::obs::log
