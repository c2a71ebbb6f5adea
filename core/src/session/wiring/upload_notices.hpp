#pragma once
// The upload notices over what answers them: the page's auto-send listener
// in the offers' sends and the settings' transfer history, both held weakly.

#include <memory>

#include "session/mailbox/mailbox_service.hpp"

namespace pn::settings {
class HistoryRecords;
}
namespace pn::offers {
class OfferSends;
}

namespace pn::mailbox {

struct UploadNoticeSources {
  std::weak_ptr<offers::OfferSends> sends;
  std::weak_ptr<settings::HistoryRecords> history;
  std::shared_ptr<Clock> clock;
};

std::shared_ptr<UploadNotices> upload_notices(UploadNoticeSources sources);

}  // namespace pn::mailbox
