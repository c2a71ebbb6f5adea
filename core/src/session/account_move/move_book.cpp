#include "session/account_move/move_book.hpp"

#include "domain/record/record.hpp"
#include "domain/record/store_file.hpp"
#include "platform/fs/private_file.hpp"

namespace pn::account_move {

MoveFile read_moves(const std::filesystem::path& data_dir) {
  return record::load_store_file<MoveFile>(data_dir / std::string(kMovesFile)).value;
}

Status write_moves(const std::filesystem::path& data_dir, const MoveFile& file) {
  if (file.moves.empty()) {
    if (auto ec = fs_util::remove_file(data_dir / std::string(kMovesFile)))
      return fail(ErrorKind::Io, "remove account moves: {}", ec.message());
    return {};
  }
  const std::string text = record::write(file);
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  return fs::write_atomic(data_dir, kMovesFile, std::span<const std::uint8_t>(bytes, text.size()));
}

bool finished(const Move& m) {
  return !m.revoke_removed && !m.claim && !m.escrow_from && m.registered && !m.escrow_to && m.deliver.empty();
}

}  // namespace pn::account_move
