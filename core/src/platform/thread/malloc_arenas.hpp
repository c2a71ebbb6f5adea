#pragma once
// glibc gives each thread that meets a busy arena one of its own, up to eight
// per core, and each keeps what is freed for reuse: with the offload pool and
// the I/O threads allocating, a session of thousands of small files left
// about 14 MiB freed but held across those arenas.

namespace pn {

inline constexpr int kMallocArenas = 2;

// Caps glibc's arenas at kMallocArenas unless the environment set a count
// (MALLOC_ARENA_MAX, glibc.malloc.arena_max in GLIBC_TUNABLES). Call first in
// main, before any thread starts.
void bound_malloc_arenas();

}  // namespace pn
