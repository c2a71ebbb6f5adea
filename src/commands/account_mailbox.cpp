// The mailbox commands of the accounts family: the items waiting for this
// device, one fetched into the download directory, one file left for
// another device of the account.
#include <filesystem>

#include "commands/account_bodies.hpp"
#include "commands/offload.hpp"
#include "domain/record/text.hpp"
#include "runtime/core_session/core_session.hpp"
#include "runtime/core_session/verbs/local.hpp"
#include "runtime/core_session/verbs/friends.hpp"

namespace pn::desktop::commands {

namespace {

// Runs the mailbox commands: listing waiting items, fetching one into the download directory and
// sending a file to another device of the account. Each command reads its arguments and the core
// first, then wraps the blocking work in a body that over_core ties to the core and
// run_offloaded_json runs off the coroutine's thread. The bodies capture arguments by value, since
// they run apart from the command's own frame. Errors from the core travel back through the Result
// and become the command's rejection. The two helpers on names and types shape what a sent file is
// announced as.
Json text_or_null(const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); }

}  // namespace

// Takes what follows the last dot, lowers it and looks it up: "Photo.JPG" gives "jpg" and so
// image/jpeg, while "a.tar.gz" gives "gz", which is not in the table and falls back to
// application/octet-stream. A name without a dot is matched whole. The lowering is done by hand on
// A to Z, so the locale has no say in it.
std::string mailbox_mime_type(std::string_view file_name) {
  const auto dot = file_name.rfind('.');
  std::string ext(dot == std::string_view::npos ? file_name : file_name.substr(dot + 1));
  for (auto& ch : ext)
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  static const std::pair<std::string_view, std::string_view> kTable[] = {
      {"png", "image/png"},        {"jpg", "image/jpeg"},    {"jpeg", "image/jpeg"},
      {"gif", "image/gif"},        {"pdf", "application/pdf"}, {"txt", "text/plain"},
      {"mp4", "video/mp4"},        {"zip", "application/zip"}, {"json", "application/json"},
  };
  for (const auto& [e, mime] : kTable)
    if (ext == e) return std::string(mime);
  return "application/octet-stream";
}

// A path that ends in a separator, such as "docs/", has no last component and yields "file", so
// the result is not empty for it. Bytes that are not valid UTF-8 are replaced here, which means
// the result can differ from the name on disk and must not be used to open the file.
std::string mailbox_file_name(const std::string& file_path) {
  const std::filesystem::path p(file_path);
  if (!p.has_filename()) return "file";
  return record::replace_invalid_utf8(p.filename().string());
}

asio::awaitable<Outcome> list_mailbox(CommandCtx c) {
  PN_CO_TRY(state, core_state(c));
  PN_CO_TRY(core, state->core());
  std::function<Result<Json>()> body = over_core(std::move(core), [](const CoreHandle& core) -> Result<Json> {
    auto items = core->mailbox().list();
    if (!items) return fail(items.error());
    // Starts as an array so that an empty mailbox answers [] and not null, which is what a default
    // Json would be.
    Json out = Json::array();
    for (const auto& i : *items) {
      Json row;
      row["item_id"] = i.item_id;
      row["from_account"] = i.from_account;
      row["size"] = i.size_bytes;
      row["expires_at"] = i.expires_at;
      out.push_back(std::move(row));
    }
    return out;
  });
  co_return co_await run_offloaded_json(std::move(body));
}

asio::awaitable<Outcome> fetch_mailbox_item(CommandCtx c) {
  PN_CO_TRY(state, core_state(c));
  PN_CO_TRY(item_id, c.args().required<std::string>("itemId"));
  PN_CO_TRY(core, state->core());
  // The directory as it stands when the command starts.
  const std::filesystem::path dir = core->settings().download_dir().first;
  std::function<Result<Json>()> body =
      over_core(std::move(core), [item_id, dir](const CoreHandle& core) -> Result<Json> {
        auto fetched = core->fetch_mailbox_item_blocking(item_id, dir);
        if (!fetched) return fail(fetched.error());
        Json out;
        // A path may hold bytes that are not UTF-8, which a JSON string cannot carry, so they are
        // replaced before the value is stored.
        out["saved_path"] = record::replace_invalid_utf8(fetched->saved_path.string());
        out["filename"] = fetched->filename;
        out["group_id"] = text_or_null(fetched->group_id);
        out["group_name"] = text_or_null(fetched->group_name);
        return out;
      });
  co_return co_await run_offloaded_json(std::move(body));
}

asio::awaitable<Outcome> send_via_mailbox(CommandCtx c) {
  PN_CO_TRY(state, core_state(c));
  PN_CO_TRY(recipient, c.args().required<std::string>("recipientDeviceId"));
  PN_CO_TRY(file_path, c.args().required<std::string>("filePath"));
  PN_CO_TRY(core, state->core());
  std::function<Result<Json>()> body =
      over_core(std::move(core), [recipient, file_path](const CoreHandle& core) -> Result<Json> {
        // The cleaned name serves as the label and decides the MIME type; the file itself is still
        // named by the untouched file_path.
        const std::string name = mailbox_file_name(file_path);
        // Its progress, an outage and its end reach the page through the
        // listener of sends nobody else reports, under the item's id.
        auto sent = core->mailbox().send_to_own_device(recipient, file_path, name, mailbox_mime_type(name),
                                                       core->offer_sends().auto_send_listener());
        if (!sent) return fail(sent.error());
        return Json(*sent);
      });
  co_return co_await run_offloaded_json(std::move(body));
}

}  // namespace pn::desktop::commands
