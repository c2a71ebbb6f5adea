#pragma once
// Where a session's mirror engine records its active control wire: all the
// engine writes of its owner's negotiations.

#include <string_view>

#include "ports/transports/control_transport.hpp"

namespace pn::control {

class ActiveWireSink {
 public:
  virtual ~ActiveWireSink() = default;
  // `key` is the session id as 32 lowercase hex characters.
  virtual void record_active_wire(std::string_view key, ControlWireKind kind) = 0;
};

}  // namespace pn::control
