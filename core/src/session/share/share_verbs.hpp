#pragma once
// Share links as the page's share commands and the tools reach them: what
// the session hands out instead of the service.

#include <memory>
#include <string>
#include <vector>

#include "domain/pn_error.hpp"
#include "session/share/share_links.hpp"
#include "session/share/share_service.hpp"
#include "session/share/upload_stream.hpp"

namespace pn::share {

class ShareVerbs {
 public:
  virtual ~ShareVerbs() = default;
  // Both block on the server: never on a runtime thread.
  virtual Result<ShareCreated> create(const std::vector<std::string>& paths) = 0;
  virtual Status revoke(const std::string& share_id) = 0;
  virtual void set_listener(std::shared_ptr<ShareListener> listener) = 0;
  // The created shares as stored.
  virtual const std::shared_ptr<ShareLinks>& links() const = 0;
};

}  // namespace pn::share
