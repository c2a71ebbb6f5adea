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

// Blocks of at least kMallocMapThreshold are mapped and unmapped on their
// own, and a heap's free top past that size goes back to the system.
// Without it glibc's threshold rises to the largest block freed so far, and
// so does its trim threshold: a process that passes megabyte blocks between
// threads (a WebRTC stack's buffers, our frames) keeps freed ones in its
// heaps. Called when the WebRTC stack first starts, so a process that never
// uses it keeps glibc's own.
inline constexpr int kMallocMapThreshold = 1 << 20;
void fix_malloc_thresholds();

}  // namespace pn
