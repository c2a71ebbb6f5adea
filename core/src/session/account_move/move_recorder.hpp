#pragma once
// The account move as a rotation's install reaches it: the move is written
// before the install stores its record, then the steps are kicked.

#include <cstdint>
#include <string>

#include "domain/pn_error.hpp"
#include "domain/wire/control/account_messages.hpp"
#include "identity/keystore/identities.hpp"
#include "session/account_move/move_book.hpp"

namespace pn::account_move {

class MoveRecorder {
 public:
  virtual ~MoveRecorder() = default;
  // The move a removal made before its install: kept whole (later installs
  // for the same account change nothing of it).
  virtual Status record(Move move) = 0;
  // Before an install changes the key held as `old`: this device owes the
  // server its registration under the record's key.
  virtual Status record_install(const AccountIdentity& old, const control::AccountRotateWire& record) = 0;
  // The install for the account `to` ended: its move runs now (on a thread
  // of its own), or, when it failed, goes.
  virtual void installed(const std::string& to) = 0;
  virtual void discard(const std::string& to) = 0;
  // The steps run now.
  virtual void kick() = 0;
};

}  // namespace pn::account_move
