# Every preset compiles through a launcher that sets the compiler's environment and, when ccache is
# installed (scripts/deps/cpp.sh installs it), its cache. A launcher given on the command line
# (CMAKE_CXX_COMPILER_LAUNCHER) replaces it.
#
# Transparent huge pages for malloc: clang takes nearly all its memory through malloc, and with
# `glibc.malloc.hugetlb=1` glibc asks the kernel for huge pages for its heaps (madvise, which the
# kernel's default THP mode honours), so a compile takes a fraction of the page faults. The Clang
# check took a quarter less CPU time with it (670 to 488 CPU-seconds, 8 cores). GCC allocates its
# own garbage-collected memory with mmap and is unchanged; glibc before 2.35 ignores the setting.
# The setting reaches the compilers alone, not the programs they build.
#
# The cache lives in the user's cache folder (ccache's default, ~/.cache/ccache). Paths below the
# source folder are hashed relative to it and the working folder is left out of the hash, so a clone
# in another folder reuses the objects of this one's builds: the compiler's output for the
# same sources, flags and headers is the same wherever the clone lies. Debug information of such an
# object names the folder that compiled it first. A dev build made in a CI run has no debug
# information (cmake/debug_info.cmake): its objects and a developer's are not the same.
# Depend mode: ccache takes the headers a file read from the dependency file the compiler writes
# anyway (-MD) instead of running the preprocessor a second time for each file it has not seen, which
# made a build with an empty cache cost a fifth more CPU time than one without ccache; a hit still
# needs the same sources, flags and header contents.
# NUVARI_CCACHE=OFF turns the cache off.
option(NUVARI_CCACHE "Compile through ccache when it is installed" ON)
find_program(NUVARI_CCACHE_PROGRAM ccache)
if(NOT CMAKE_CXX_COMPILER_LAUNCHER)
  set(nuvari_compiler_launcher env GLIBC_TUNABLES=glibc.malloc.hugetlb=1)
  if(NUVARI_CCACHE AND NUVARI_CCACHE_PROGRAM)
    list(APPEND nuvari_compiler_launcher
         CCACHE_BASEDIR=${CMAKE_SOURCE_DIR} CCACHE_NOHASHDIR=1 CCACHE_DEPEND=1
         ${NUVARI_CCACHE_PROGRAM})
  endif()
  set(CMAKE_C_COMPILER_LAUNCHER ${nuvari_compiler_launcher})
  set(CMAKE_CXX_COMPILER_LAUNCHER ${nuvari_compiler_launcher})
endif()
