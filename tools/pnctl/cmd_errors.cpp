// Subcommands over the error values and the catalogue.
#include <charconv>

#include <nlohmann/json.hpp>

#include "command.hpp"
#include "domain/error_code/error_code.hpp"
#include "domain/pn_error.hpp"

namespace {

nlohmann::ordered_json row_json(const pn::error_code::ErrorCatalogEntry& row) {
  return {{"code", row.code},
          {"name", row.name},
          {"description", row.description},
          {"title", row.title},
          {"hint", row.hint}};
}

std::optional<pn::ErrorKind> kind_from_name(std::string_view name) {
  for (std::size_t i = 0; i < pn::kErrorKindCount; ++i) {
    auto k = static_cast<pn::ErrorKind>(i);
    if (pn::kind_name(k) == name) return k;
  }
  return std::nullopt;
}

}  // namespace

PNCTL_COMMAND(cmd_catalogue, "error-catalogue", "print every catalogue row, one JSON object per line") {
  for (const auto& row : pn::error_code::catalogue()) fmt::print("{}\n", row_json(row).dump());
  return 0;
}

PNCTL_COMMAND(cmd_lookup, "error-lookup", "<code, hex> : the catalogue row of a code as JSON") {
  if (args.size() != 1) return pnctl::usage_error("error-lookup takes one hexadecimal code");
  std::string_view text = args[0];
  if (text.starts_with("0x") || text.starts_with("0X")) text.remove_prefix(2);
  unsigned value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, 16);
  if (ec != std::errc() || end != text.data() + text.size() || value > 0xFFFF)
    return pnctl::usage_error("'{}' is not a 16-bit hexadecimal code", args[0]);
  fmt::print("{}\n", row_json(pn::error_code::lookup(static_cast<std::uint16_t>(value))).dump());
  return 0;
}

PNCTL_COMMAND(cmd_error, "error", "<Kind> [message] : display text, code and stripped text of a PnError") {
  if (args.empty() || args.size() > 2) return pnctl::usage_error("error takes a kind name and an optional message");
  auto kind = kind_from_name(args[0]);
  if (!kind) return pnctl::usage_error("'{}' is not a PnError kind", args[0]);
  pn::PnError e(*kind, args.size() == 2 ? args[1] : std::string());
  const std::string display = e.display();
  nlohmann::ordered_json out{{"kind", e.kind_name()},
                             {"display", display},
                             {"code", e.code()},
                             {"stripped", pn::error_code::strip_embedded_code(display)}};
  fmt::print("{}\n", out.dump());
  return 0;
}
