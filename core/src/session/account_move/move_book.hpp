#pragma once
// What a rotation leaves this device to do on the server, kept in
// account_moves.json from before the rotation's record is stored until each
// step is done: the old account's escrow led to the new seed and the
// removed device revoked there (the remover's), this device registered
// under the new key (released from the old account first when the server
// asks for it), the new account's escrow, and the record handed to every
// kept sibling. Nothing secret is kept: the revocations are signed when the
// old key is still held.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "domain/crypto/server_contract.hpp"
#include "domain/pn_error.hpp"
#include "domain/record/codec.hpp"

namespace pn::account_move {

inline constexpr std::string_view kMovesFile = "account_moves.json";

struct Move {
  std::string from;          // the account the server held this device under
  std::string to;            // the account the key moved to
  std::uint64_t rev = 0;     // the epoch rev of the newest record for `to`
  // This device under `from`, signed while that key was held; sent only
  // when the server keeps a device id in one account at a time.
  server_contract::Revocation release;
  bool released = false;
  // This device removed `removed`: the steps it owes the old account.
  std::string removed;
  std::optional<server_contract::Revocation> revoke_removed;
  std::optional<std::string> claim;  // the committed claim still to publish (its JSON text)
  bool escrow_from = false;          // `from`'s escrow still to lead to the new seed
  bool registered = false;
  bool escrow_to = true;             // `to`'s escrow still to write
  std::vector<std::string> deliver;  // kept siblings not yet known to hold the rotation
  // Written before its install, which has not said it ended yet: no step
  // runs (a crash meanwhile is settled at the next start by the key held).
  bool installing = true;
  friend bool operator==(const Move&, const Move&) = default;
};

struct MoveFile {
  std::vector<Move> moves;
  friend bool operator==(const MoveFile&, const MoveFile&) = default;
};

// Nothing when the file is missing; a damaged one is set aside and reads empty.
MoveFile read_moves(const std::filesystem::path& data_dir);
// Replaces the file atomically; an empty list removes it.
Status write_moves(const std::filesystem::path& data_dir, const MoveFile& file);

// A move with nothing left to do.
bool finished(const Move& m);
// The book's move from `from` to `to`, if it holds one.
Move* find_move(MoveFile& file, const std::string& from, const std::string& to);

}  // namespace pn::account_move

namespace pn::record {

template <>
struct Describe<account_move::Move> {
  static constexpr auto record = make_record<account_move::Move>(
      "Move", required("from", &account_move::Move::from), required("to", &account_move::Move::to),
      defaulted("rev", &account_move::Move::rev), required("release", &account_move::Move::release),
      defaulted_omitted("released", &account_move::Move::released),
      defaulted_omitted("removed", &account_move::Move::removed),
      optional_omitted("revoke_removed", &account_move::Move::revoke_removed),
      optional_omitted("claim", &account_move::Move::claim),
      defaulted_omitted("escrow_from", &account_move::Move::escrow_from),
      defaulted_omitted("registered", &account_move::Move::registered),
      defaulted("escrow_to", &account_move::Move::escrow_to),
      defaulted_omitted("deliver", &account_move::Move::deliver),
      defaulted_omitted("installing", &account_move::Move::installing));
};

template <>
struct Describe<account_move::MoveFile> {
  static constexpr auto record =
      make_record<account_move::MoveFile>("MoveFile", defaulted("moves", &account_move::MoveFile::moves));
};

}  // namespace pn::record
