#include "runtime/core_session/data_dir.hpp"

#include <cstdlib>

namespace pn::core_session {

namespace {
std::optional<std::string> non_empty(const EnvLookup& env, const char* name) {
  auto v = env(name);
  if (!v || v->empty()) return std::nullopt;
  return v;
}
}  // namespace

std::optional<std::string> process_env(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

std::filesystem::path choose_data_dir(const EnvLookup& env) {
  if (auto home = non_empty(env, "PN_DATA_HOME")) return std::filesystem::path(*home) / "pellun";
  const auto user_home = non_empty(env, "HOME");
  if (auto data = non_empty(env, "XDG_DATA_HOME")) return std::filesystem::path(*data) / "pellun";
  if (user_home) return std::filesystem::path(*user_home) / ".local" / "share" / "pellun";
  if (auto config = non_empty(env, "XDG_CONFIG_HOME")) return std::filesystem::path(*config) / "pellun";
  return "pellun-data";
}

std::filesystem::path default_download_dir(const std::filesystem::path& data_dir) { return data_dir / "downloads"; }

}  // namespace pn::core_session
