// The mailbox item's fetch: its file placed first, its completion last.
#include "session/mailbox/fetch.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>

#include "identity/manager.hpp"
#include "obs/log/log.hpp"
#include "services/sessions/receiver/receive_sink.hpp"
#include "session/mailbox/mailbox_service.hpp"
#include "session/roster/roster_service.hpp"
#include "session/settings/history_records.hpp"
#include "transfer/download_names.hpp"
#include "transfer/mailbox_assemble.hpp"

namespace pn::mailbox {

namespace {

constexpr std::string_view kHistoryTarget = "pn::svc::transfer_history";

// One plain path component: no separator, not "", "." or "..".
bool plain_component(std::string_view id) {
  return !id.empty() && id != "." && id != ".." && id.find('/') == std::string_view::npos &&
         id.find('\\') == std::string_view::npos && id.find('\0') == std::string_view::npos;
}

std::uint64_t file_length(const std::filesystem::path& p) {
  struct stat st{};
  return ::stat(p.c_str(), &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
}

Status rename_over(const std::filesystem::path& from, const std::filesystem::path& to, std::string_view what) {
  std::error_code ec;
  std::filesystem::rename(from, to, ec);
  if (ec) return fail(ErrorKind::Io, "{}: {}", what, ec.message());
  return {};
}

}  // namespace

Result<MailboxFetch> fetch_item(const FetchParts& parts, const std::string& item_id,
                                const std::filesystem::path& download_dir) {
  auto listed = parts.mailbox.list();
  if (!listed) return fail(listed.error());
  const auto found = std::find_if(listed->begin(), listed->end(),
                                  [&](const server_api::MailboxItem& i) { return i.item_id == item_id; });
  if (found == listed->end()) return fail(ErrorKind::InvalidArgument, "mailbox item not found: {}", item_id);
  const server_api::MailboxItem item = *found;
  // The id names the scratch files below.
  if (!plain_component(item_id))
    return fail(ErrorKind::InvalidArgument, "mailbox item id is not a plain file name: {}", item_id);
  const auto scratch = download_dir / (item_id + ".pndownload");
  const auto part = download_dir / (item_id + ".pnpart");
  const auto assembled = download_dir / (item_id + ".pnassembled");

  // The completion waits until the file sits at its final name.
  auto got = parts.mailbox.download(item, part, mailbox::Completion::Leave);
  if (!got) return fail(got.error());

  if (got->file_offset != 0) {
    if (!got->assembled_sha) return fail(ErrorKind::VerificationFailed, "mailbox remainder missing assembled SHA");
    const std::uint64_t have = file_length(scratch);
    if (have < got->file_offset)
      return fail(ErrorKind::InvalidArgument, "mailbox remainder needs a {}-byte live prefix, found {}",
                  got->file_offset, have);
    if (auto a = mailbox::assemble_prefix_tail(scratch, got->file_offset, part, assembled, *got->assembled_sha); !a)
      return fail(a.error());
    std::error_code ignored;
    std::filesystem::remove(part, ignored);
    if (auto r = rename_over(assembled, scratch, "finalize assembled remainder"); !r) return fail(r.error());
  } else if (auto r = rename_over(part, scratch, "finalize mailbox file"); !r) {
    return fail(r.error());
  }

  // Never over a file the user has: the first free "name (n).ext".
  const std::string name = transfer::safe_file_name(got->filename).value_or(item_id);
  auto placed = sessions::place_download(parts.storage, download_dir, scratch, name, parts.clock.unix_now_ms());
  if (!placed) {
    // Nothing of the item stays in the folder; it is still listed, and the
    // next fetch downloads it again.
    std::error_code ignored;
    std::filesystem::remove(scratch, ignored);
    return fail(ErrorKind::Io, "place mailbox file: {}", placed.error().message());
  }

  const std::uint64_t size = static_cast<std::uint64_t>(std::max<std::int64_t>(item.size_bytes, 0));
  TransferHistoryRecord record;
  record.id = item_id;
  record.peer_device_id = got->from_device.value_or("");
  record.peer_account_id = item.from_account;
  auto own = parts.identity.keystore()->account_identity();
  if (own && item.from_account == own->account_id) {
    std::string roster_name;
    if (got->from_device)
      for (const auto& [id, n] : parts.roster.cert_ids())
        if (id == *got->from_device && !n.empty()) roster_name = n;
    record.peer_display_name = roster_name.empty() ? std::string("My device") : roster_name;
  } else {
    auto contact = contact_store::get(*parts.contacts.lock(), item.from_account);
    if (contact && !contact->handle.empty()) record.peer_display_name = contact->handle;
  }
  record.direction = TransferDirection::Recv;
  record.files.push_back(TransferHistoryFile{got->filename, size, size, placed->string()});
  record.total_bytes = size;
  record.status = TransferStatus{};
  record.started_at = record.ended_at = parts.clock.unix_now_ms() / 1000;
  record.path_class = PathClass::Mailbox;
  if (auto written = parts.history.upsert_history_record(std::move(record)); !written)
    log::warn(kHistoryTarget, {{"error", written.error().display()}}, "persist mailbox recv history failed");

  // The last request: the server drops the item only once it is saved here.
  if (auto c = parts.mailbox.complete(item.item_id, item.block_count); !c) return fail(c.error());
  return MailboxFetch{*placed, got->filename, got->group_id, got->group_name};
}

}  // namespace pn::mailbox
