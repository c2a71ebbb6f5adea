#pragma once
// Quick share as the page and the tools drive it: what the session hands
// out instead of the service.

#include <string>

#include "domain/pn_error.hpp"
#include "ports/quick_share_listener.hpp"

namespace pn::quick_share {

class QuickShareVerbs {
 public:
  virtual ~QuickShareVerbs() = default;
  // Arms a window (or answers the armed one): its link, code and expiry.
  virtual Result<QuickShareCode> show() = 0;
  // Begins from a scanned link: the peer's device id once the dial started.
  virtual Result<std::string> begin_from_scan(const std::string& payload) = 0;
  // Takes the armed window down ("cancelled").
  virtual void cancel() = 0;
  // Finds the device showing these digits (a LAN beacon carrying their
  // token, then the quick-code request, or the Bluetooth lane's answer) and
  // begins from the link it offers; tries each sighting in turn for up to
  // 20 s. Blocks, so never on a runtime worker (a panic there).
  virtual Result<std::string> begin_from_code(const std::string& code) = 0;
};

}  // namespace pn::quick_share
