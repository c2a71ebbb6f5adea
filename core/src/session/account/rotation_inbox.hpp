#pragma once
// Where a rotation of this account that the field sync finds on the
// account server goes to be installed, as a sibling's delivery is.

#include <string>
#include <vector>

#include "domain/wire/control/account_messages.hpp"

namespace pn::account {

class RotationInbox {
 public:
  virtual ~RotationInbox() = default;
  // Hands the records on to be installed on a thread of their own; false
  // when nothing is there to take them.
  virtual bool install_later(std::vector<control::AccountRotateWire> records, std::string from) = 0;
};

}  // namespace pn::account
