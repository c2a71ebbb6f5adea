// Subcommands over the stored record codecs: re-encode a record read from
// stdin, and run the store-file reading step on a file.
#include <functional>
#include <map>

#include <nlohmann/json.hpp>

#include "command.hpp"
#include "domain/record/record.hpp"
#include "domain/record/store_file.hpp"
#include "domain/record/stores.hpp"

namespace {

struct Kind {
  std::function<int(std::string_view)> recode;
  std::function<int(const std::string&)> load;
};

template <class T>
Kind kind() {
  return Kind{
      [](std::string_view text) {
        auto r = pn::record::read<T>(text);
        if (!r) {
          fmt::print(stderr, "{}\n", r.error().display());
          return 1;
        }
        fmt::print("{}\n", pn::record::write(*r));
        return 0;
      },
      [](const std::string& path) {
        auto s = pn::record::load_store_file<T>(path);
        static constexpr const char* kState[] = {"missing", "read", "set-aside"};
        nlohmann::ordered_json out{{"state", kState[static_cast<int>(s.state)]},
                                   {"value", nlohmann::ordered_json::parse(pn::record::write(s.value))},
                                   {"set_aside_as", s.set_aside_as ? nlohmann::ordered_json(s.set_aside_as->string())
                                                                   : nlohmann::ordered_json(nullptr)}};
        fmt::print("{}\n", out.dump());
        return 0;
      }};
}

const std::map<std::string, Kind, std::less<>>& kinds() {
  static const std::map<std::string, Kind, std::less<>> k = {
      {"pending_sends", kind<pn::PendingSends>()},   {"pending_send", kind<pn::PendingSend>()},
      {"answered_offers", kind<pn::AnsweredOffers>()}, {"answered_offer", kind<pn::AnsweredOffer>()},
      {"app_settings", kind<pn::AppPrefs>()},        {"pin_record", kind<pn::PinRecord>()},
      {"clipboard_prefs", kind<pn::ClipboardPrefs>()}, {"shares", kind<pn::ShareStore>()},
      {"share_info", kind<pn::ShareInfo>()},         {"versioned_field", kind<pn::VersionedField>()},
      {"file_meta", kind<pn::FileMeta>()},
  };
  return k;
}

std::string kind_list() {
  std::string s;
  for (const auto& [name, _] : kinds()) s += (s.empty() ? "" : ", ") + name;
  return s;
}

}  // namespace

PNCTL_COMMAND(cmd_recode, "record-recode",
              "<record> : read stdin by the record's rules and write it back; exit 1 with the read error") {
  if (args.size() != 1) return pnctl::usage_error("record-recode takes a record name ({})", kind_list());
  auto it = kinds().find(args[0]);
  if (it == kinds().end()) return pnctl::usage_error("unknown record '{}' ({})", args[0], kind_list());
  return it->second.recode(pnctl::read_stdin());
}

PNCTL_COMMAND(cmd_store_load, "store-load",
              "<record> <path> : load a store file as the core does {state, value, set_aside_as}") {
  if (args.size() != 2) return pnctl::usage_error("store-load takes a record name and a path");
  auto it = kinds().find(args[0]);
  if (it == kinds().end()) return pnctl::usage_error("unknown record '{}' ({})", args[0], kind_list());
  return it->second.load(args[1]);
}
