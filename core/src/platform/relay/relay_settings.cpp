/*
 * Keeps one process-wide value behind a named mutex, empty until first set; a reader gets its own
 * copy, taken under the lock.
 */
#include "platform/relay/relay_settings.hpp"

#include "domain/named_mutex.hpp"

namespace pn::relay {
namespace {

pn::Mutex<std::optional<RelaySettings>>& slot() {
  static pn::Mutex<std::optional<RelaySettings>> s("relay settings lock");
  return s;
}

}  // namespace

void set_relay_settings(RelaySettings settings) { *slot().lock() = std::move(settings); }

std::optional<RelaySettings> relay_settings() { return *slot().lock(); }

}  // namespace pn::relay
