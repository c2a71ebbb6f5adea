#pragma once
// ControlMirror: a control transport over several wires to one peer (the
// mirror engine) as the code that learns of a new wire sees it: it takes
// that wire. The peer mirror registry holds weak handles of this type.

#include "ports/transports/control_transport.hpp"

namespace pn {

class ControlMirror : public ControlTransport {
 public:
  // Replaces a dead or inactive wire of the same kind, else adds the wire
  // while fewer than four are held; true when the wire was taken.
  virtual bool replace_or_add_wire(ControlWireKind kind, ControlTransportHandle wire) = 0;
};

}  // namespace pn
