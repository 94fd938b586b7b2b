# Initial cache for the fuzz build: `cmake -C fuzz/fuzz-cache.cmake -S . -B build/fuzz`.
#
# Debian's clang 14 cannot compile <expected> of libstdc++ 12 (it lacks conditionally trivial
# special members). clang 16 implements them but still reports concepts as of C++20's draft
# (__cpp_concepts 201907), and libstdc++ 12 offers std::expected only from 202002; so the macro
# is raised here for clang 16, which does compile the header.
set(CMAKE_CXX_COMPILER clang++-16 CACHE STRING "")
set(CMAKE_BUILD_TYPE RelWithDebInfo CACHE STRING "")
# As OSS-Fuzz builds: fast enough to fuzz, line tables for the reports, quick to compile.
set(CMAKE_CXX_FLAGS_RELWITHDEBINFO "-O1 -gline-tables-only" CACHE STRING "")
set(CMAKE_CXX_FLAGS
    "-U__cpp_concepts -D__cpp_concepts=202002L -fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer"
    CACHE STRING "")
set(CMAKE_EXE_LINKER_FLAGS "-fsanitize=address,undefined" CACHE STRING "")
set(QUENLITH_BUILD_TESTS OFF CACHE BOOL "")
set(QUENLITH_BUILD_FUZZERS ON CACHE BOOL "")
