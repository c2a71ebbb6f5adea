/*
 * Passes a receiver's file events on to the clipboard service. Each call locks the weak pointer
 * afresh, which keeps the service alive for that call and no longer; once it is gone, files are
 * not claimed and events are dropped.
 */
#include "services/clipboard/clip_file_sink.hpp"

namespace pn::clipboard {

namespace {

class ClipFileSink final : public sessions::SinkInterceptor {
 public:
  explicit ClipFileSink(std::weak_ptr<ClipboardService> service) : service_(std::move(service)) {}

  bool claims(const std::string& file_id) override {
    auto s = service_.lock();
    return s && s->sink_claims(file_id);
  }
  std::optional<std::filesystem::path> destination(const std::string& file_id, const std::string& safe_name) override {
    auto s = service_.lock();
    // No path means that this sink offers no place for the file.
    if (!s) return std::nullopt;
    return s->staged_path(file_id, safe_name);
  }
  // `text` is the partial file the bytes are written to.
  void progress(const std::string& file_id, const std::string& text, std::uint64_t bytes) override {
    // Without a partial file there is nothing to read yet, so the service is not told.
    if (text.empty()) return;
    if (auto s = service_.lock()) s->sink_progress(file_id, text, bytes);
  }
  void outcome(const std::string& file_id, std::variant<std::filesystem::path, std::string> result) override {
    if (auto s = service_.lock()) s->sink_complete(file_id, std::move(result));
  }

 private:
  const std::weak_ptr<ClipboardService> service_;
};

}  // namespace

std::shared_ptr<sessions::SinkInterceptor> clip_file_sink(std::weak_ptr<ClipboardService> service) {
  return std::make_shared<ClipFileSink>(std::move(service));
}

}  // namespace pn::clipboard
