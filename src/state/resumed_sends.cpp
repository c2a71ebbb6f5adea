#include "state/resumed_sends.hpp"

#include "domain/crypto/encoding.hpp"
#include "runtime/core_session/core_session.hpp"
#include "state/core_state.hpp"
#include "state/send_session.hpp"
#include "runtime/core_session/verbs/nearby.hpp"

namespace pn::desktop {

namespace {

// The page's form of a file the core holds.
FileMeta page_meta(const pn::FileMeta& m) {
  FileMeta out;
  out.kind = m.kind;
  out.file_id = encoding::to_hex(m.file_id);
  out.name = m.file_name;
  out.size = m.size;
  out.merkle_root = encoding::to_hex(m.merkle_root);
  out.block_hashes.reserve(m.block_hashes.size());
  for (const auto& h : m.block_hashes) out.block_hashes.push_back(encoding::to_hex(h));
  out.block_size = m.block_size;
  out.sha256 = encoding::to_hex(m.sha256);
  return out;
}

}  // namespace

void DesktopResumedSends::started(const std::shared_ptr<sessions::SendSessionHandle>& handle,
                                  const std::vector<sessions::OutgoingFile>& files) {
  auto state = state_.lock();
  if (!state || !handle) return;
  std::shared_ptr<pn::TransferEventListener> sink = handle->session()->fields().lock()->sink;
  std::vector<SendFileEntry> entries;
  entries.reserve(files.size());
  for (const auto& f : files) entries.push_back({page_meta(f.desc), f.path.string()});
  auto record = std::make_shared<DesktopSendSession>(handle, sink, std::move(entries));
  record->memo = std::dynamic_pointer_cast<CommittedMemoListener>(sink);
  record->running.store(true);
  std::shared_ptr<DesktopSendSession> replaced;  // released after "send lock"
  auto table = state->send.lock();
  replaced = std::exchange((*table)[handle->session_id()], std::move(record));
}

void DesktopResumedSends::ended(const std::shared_ptr<sessions::SendSessionHandle>& handle) {
  auto state = state_.lock();
  if (!state || !handle) return;
  std::shared_ptr<DesktopSendSession> gone;  // released after "send lock"
  auto table = state->send.lock();
  auto it = table->find(handle->session_id());
  if (it == table->end() || it->second->send != handle) return;
  gone = std::move(it->second);
  table->erase(it);
}

void watch_resumed_sends(CoreState& state, CoreSession& core) {
  core.nearby_sends().set_resumed_send_watch(std::make_shared<DesktopResumedSends>(state.weak_from_this()));
}

}  // namespace pn::desktop
