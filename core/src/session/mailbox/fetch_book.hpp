#pragma once
// What the fetches of mailbox items keep between calls: the fetch of each
// item under way (a second fetch of the same item waits for it and answers
// the same), and where a fetch put an item's part file, written before the
// file exists, so that the decrypted blocks a killed process left are taken
// up again or removed, whichever folder they are in; and the file a fetch
// is placing, written before it is moved to its name, so that a fetch killed
// before its history was written is finished from the note, never saved twice.

#include <filesystem>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "domain/named_mutex.hpp"
#include "domain/pn_error.hpp"
#include "ports/storage_backend.hpp"

namespace pn {

// A mailbox item saved in the download directory, as the fetch command answers it.
struct MailboxFetch {
  std::filesystem::path saved_path;
  std::string filename;  // the envelope's, unchanged
  std::optional<std::string> group_id;
  std::optional<std::string> group_name;
};

}  // namespace pn

namespace pn::mailbox {

inline constexpr std::string_view kFetchPartsFile = "mailbox_parts.json";

// The item's scratch files in a download directory: the part file the
// blocks go to and the file a remainder is joined into.
std::filesystem::path part_path(const std::filesystem::path& dir, const std::string& item_id);
std::filesystem::path assembled_path(const std::filesystem::path& dir, const std::string& item_id);

// An item's file on its way to its name, and what its history says.
struct Placement {
  std::filesystem::path saved_path;  // the name it is moved to
  std::filesystem::path from;        // the finished scratch file moved there
  std::string filename;              // the envelope's
  std::string from_account;
  std::string from_device;  // "" when the envelope names none
  std::uint64_t size = 0;
};

class FetchBook {
 public:
  FetchBook(std::shared_ptr<StorageBackend> storage, std::filesystem::path file);

  using Answer = std::shared_future<Result<MailboxFetch>>;
  // The fetch of the item under way, to wait on; none: the caller's turn,
  // which it ends with `end_turn`.
  std::optional<Answer> take_turn(const std::string& item_id);
  void end_turn(const std::string& item_id, const Result<MailboxFetch>& answer);
  bool under_way(const std::string& item_id);

  // The folder of the item's part file, noted before the file is made:
  // Io "note mailbox part file: {}".
  Status note_part(const std::string& item_id, const std::filesystem::path& dir);
  std::optional<std::filesystem::path> part_dir(const std::string& item_id);
  // The item's scratch files removed from the folder noted, and the note.
  void drop_part(const std::string& item_id);
  std::vector<std::string> noted_items();

  // The item's placement, noted before its file moves: Io "note mailbox
  // placement: {}".
  Status note_placement(const std::string& item_id, const Placement& placement);
  std::optional<Placement> placement(const std::string& item_id);
  void drop_placement(const std::string& item_id);
  std::vector<std::string> placed_items();

 private:
  struct Notes {
    std::map<std::string, std::filesystem::path> parts;
    std::map<std::string, Placement> placed;
  };
  Notes& loaded_locked(std::optional<Notes>& notes);
  Status save(const Notes& notes, std::string_view what);

  const std::shared_ptr<StorageBackend> storage_;
  const std::filesystem::path file_;
  struct Turn {
    std::promise<Result<MailboxFetch>> promise;
    Answer answer;
  };
  Mutex<std::map<std::string, Turn>> turns_{"mailbox fetch turns lock"};
  Mutex<std::optional<Notes>> parts_{"mailbox fetch parts lock"};
};

}  // namespace pn::mailbox
