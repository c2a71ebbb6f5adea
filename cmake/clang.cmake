# The compiler of every build the scripts make (scripts/test, scripts/run,
# scripts/fuzz, bench/lan): Debian's clang 19. It compiles this tree in
# about half the time g++ 12 takes, its sanitizer binaries start in a
# quarter of the time and memory, and the tests then run code built by the
# compiler that builds the program. g++ 12 miscompiled this tree's
# coroutines (a temporary in a co_await operand destroyed twice): the
# configure refuses it (CMakeLists.txt).
set(CMAKE_C_COMPILER clang-19)
set(CMAKE_CXX_COMPILER clang++-19)
