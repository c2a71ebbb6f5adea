#pragma once
// The receive side's hand-over of a fetched clip's files: a file of a
// pending files clip is staged under the clip's folder instead of the
// download folder, its partial file read by the clip's readers while it
// arrives.

#include <memory>

#include "services/clipboard/clipboard_service.hpp"
#include "services/sessions/receiver/receive_sink.hpp"

namespace pn::clipboard {

// Holds the service weakly: a receiver outliving it claims nothing.
std::shared_ptr<sessions::SinkInterceptor> clip_file_sink(std::weak_ptr<ClipboardService> service);

}  // namespace pn::clipboard
