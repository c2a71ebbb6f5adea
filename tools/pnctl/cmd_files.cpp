// Subcommands over local files: describe one for sending, total a tree.
#include "command.hpp"
#include "domain/diag/renderings.hpp"
#include "domain/files/file_meta.hpp"
#include "domain/record/record.hpp"
#include "hex_args.hpp"
#include "platform/storage/local_lister.hpp"

PNCTL_COMMAND(cmd_describe, "describe-file", "<path> [block-size] : the file's FileMeta record as stored") {
  if (args.empty() || args.size() > 2) return pnctl::usage_error("describe-file takes a path and an optional block size");
  std::uint32_t block = 0;
  if (args.size() == 2) {
    auto b = pnctl::int_arg<std::uint32_t>(args[1]);
    if (!b) return pnctl::usage_error("'{}' is not a block size", args[1]);
    block = *b;
  }
  auto meta = pn::file_meta::describe_file(args[0], block);
  if (!meta) {
    fmt::print(stderr, "{}\n", meta.error().display());
    return 1;
  }
  fmt::print("{}\n", pn::record::write(*meta));
  return 0;
}

PNCTL_COMMAND(cmd_dir_total, "dir-total", "<dir> <depth-budget> : bytes stored under a directory") {
  if (args.size() != 2) return pnctl::usage_error("dir-total takes a directory and a depth budget");
  auto budget = pnctl::int_arg<std::uint32_t>(args[1]);
  if (!budget) return pnctl::usage_error("'{}' is not a depth budget", args[1]);
  pn::platform::LocalStorageLister storage;
  fmt::print("{}\n", pn::directory_total(storage, args[0], *budget));
  return 0;
}
