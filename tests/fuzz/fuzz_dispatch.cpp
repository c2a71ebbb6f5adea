// The entry points of pn_fuzz_targets: the target is the name the binary was
// started under (build/asan/tests/fuzz/<name>_fuzz links to it), so every
// target runs, keeps its artifacts and replays a crash input as a binary of
// its own would.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#define PN_FUZZ_TARGET(name) extern "C" int pn_fuzz_run_##name(const std::uint8_t*, std::size_t);
#define PN_FUZZ_TARGET_INIT(name) \
  PN_FUZZ_TARGET(name)            \
  extern "C" int pn_fuzz_init_##name(int*, char***);
#include "fuzz_targets.inc"
#undef PN_FUZZ_TARGET
#undef PN_FUZZ_TARGET_INIT

namespace {

struct Target {
  std::string_view name;
  int (*run)(const std::uint8_t*, std::size_t);
  int (*init)(int*, char***);
};

constexpr Target kTargets[] = {
#define PN_FUZZ_TARGET(name) {#name "_fuzz", pn_fuzz_run_##name, nullptr},
#define PN_FUZZ_TARGET_INIT(name) {#name "_fuzz", pn_fuzz_run_##name, pn_fuzz_init_##name},
#include "fuzz_targets.inc"
#undef PN_FUZZ_TARGET
#undef PN_FUZZ_TARGET_INIT
};

const Target* chosen = nullptr;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  std::string_view self = (*argv)[0];
  if (auto slash = self.rfind('/'); slash != std::string_view::npos) self.remove_prefix(slash + 1);
  for (const Target& t : kTargets) {
    if (t.name == self) chosen = &t;
  }
  if (chosen == nullptr) {
    std::fprintf(stderr, "pn_fuzz_targets: start it as one of its targets' links:");
    for (const Target& t : kTargets) std::fprintf(stderr, " %.*s", static_cast<int>(t.name.size()), t.name.data());
    std::fprintf(stderr, "\n");
    std::exit(2);
  }
  return chosen->init != nullptr ? chosen->init(argc, argv) : 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  return chosen->run(data, size);
}
