#include "clipboard/core_clip_source.hpp"

#include "runtime/core_session/core_session.hpp"
#include "runtime/core_session/verbs/local.hpp"

namespace pn::desktop::clipboard {

pn::Result<std::vector<promise_plan::AnnouncedFile>> CoreClipSource::file_list(std::string_view clip_id) {
  auto core = core_.lock();
  if (!core) return std::unexpected(PnError::cancelled());
  auto files = core->clipboard->streams().file_list(clip_id);
  if (!files) return std::unexpected(files.error());
  std::vector<promise_plan::AnnouncedFile> out;
  out.reserve(files->size());
  for (auto& [path, size] : *files) out.push_back({std::move(path), size});
  return out;
}

pn::Status CoreClipSource::clipboard_fetch(std::string_view clip_id) {
  auto core = core_.lock();
  if (!core) return std::unexpected(PnError::cancelled());
  return core->clipboard_sync().fetch(std::string(clip_id));
}

pn::Result<std::size_t> CoreClipSource::read_at(std::string_view clip_id, std::string_view path,
                                                std::uint64_t offset, std::span<std::uint8_t> buf) {
  auto core = core_.lock();
  if (!core) return std::unexpected(PnError::cancelled());
  return core->clipboard->streams().read_at(core->clipboard->fs(), clip_id, path, offset, buf);
}

}  // namespace pn::desktop::clipboard
