#pragma once
// What share links ask of the program around them.

#include "domain/pn_error.hpp"
#include "session/share/share_service.hpp"

namespace pn::share {

class ShareContext {
 public:
  virtual ~ShareContext() = default;
  // This device's account and device ids and its signing key; NoAccount without an account.
  virtual Result<Credentials> credentials() = 0;
};

}  // namespace pn::share
