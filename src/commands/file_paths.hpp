#pragma once
// What every send command does with the page's `files` and `paths` before
// anything reaches the core: each path entry goes to the first file whose
// fileId is the same text, then every file must have a path and decode. The
// first failure ends the command and nothing is sent. Each command keeps its
// own text for an empty list; the nearby sessions run the steps apart (the
// paths come later through set_send_file_paths).

#include <expected>
#include <optional>
#include <string_view>
#include <vector>

#include "commands/error.hpp"
#include "commands/file_args.hpp"
#include "domain/pn_error.hpp"
#include "domain/record/stores.hpp"
#include "services/sessions/sender/session.hpp"
#include "state/send_session.hpp"

namespace pn::desktop::commands {

// The page's file record as the core describes it; the checks in the
// order fileId, merkleRoot, sha256, then each block hash.
Result<pn::FileMeta> validate_file_meta(const FileMeta& meta);

// Each entry in order to the first file of the same fileId text; a later
// entry for a file replaces the earlier path. An unknown id stops there
// ("unknown file_id: {}"), the paths set before it staying.
std::optional<DesktopError> attach_file_paths(std::vector<SendFileEntry>& entries,
                                              const std::vector<FilePathEntry>& paths);

// The entries in order as the core's outgoing files: "no local file path set
// for file {}" (with `hint` after it) for the first without a path, else its
// decoding error.
std::expected<std::vector<sessions::OutgoingFile>, DesktopError> outgoing_of(const std::vector<SendFileEntry>& entries,
                                                                             std::string_view hint = {});

// Both steps over the page's two lists.
std::expected<std::vector<sessions::OutgoingFile>, DesktopError> outgoing_files(const std::vector<FileMeta>& files,
                                                                                const std::vector<FilePathEntry>& paths);

// The offer commands' recipient: 64 characters of 0-9 and a-f.
std::optional<DesktopError> validate_account_id(std::string_view account_id);

}  // namespace pn::desktop::commands
