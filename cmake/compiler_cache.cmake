# Compiles through ccache when it is installed (scripts/deps/cpp.sh installs it), for every preset.
# The cache lives in the user's cache folder (ccache's default, ~/.cache/ccache). Paths below the
# source folder are hashed relative to it and the working folder is left out of the hash, so a clone
# in another folder (CI's) reuses the objects of this one's builds: the compiler's output for the
# same sources, flags and headers is the same wherever the clone lies. Debug information of such an
# object names the folder that compiled it first.
# Depend mode: ccache takes the headers a file read from the dependency file the compiler writes
# anyway (-MD) instead of running the preprocessor a second time for each file it has not seen, which
# made a build with an empty cache cost a fifth more CPU time than one without ccache; a hit still
# needs the same sources, flags and header contents.
# NUVARI_CCACHE=OFF, or a launcher given on the command line, turns this off.
option(NUVARI_CCACHE "Compile through ccache when it is installed" ON)
find_program(NUVARI_CCACHE_PROGRAM ccache)
if(NUVARI_CCACHE AND NUVARI_CCACHE_PROGRAM AND NOT CMAKE_CXX_COMPILER_LAUNCHER)
  set(nuvari_ccache_launcher
      env CCACHE_BASEDIR=${CMAKE_SOURCE_DIR} CCACHE_NOHASHDIR=1 CCACHE_DEPEND=1
          ${NUVARI_CCACHE_PROGRAM})
  set(CMAKE_C_COMPILER_LAUNCHER ${nuvari_ccache_launcher})
  set(CMAKE_CXX_COMPILER_LAUNCHER ${nuvari_ccache_launcher})
endif()
