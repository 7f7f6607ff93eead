# NUVARI_LLD=ON (the dev, clang and fuzz presets) links with lld when it is installed
# (scripts/deps/cpp.sh installs it). Those builds carry debug information, which lld links several
# times faster than the default linker: a test executable in 2.4 s instead of 9.3 s, the tray
# module in 4.7 s instead of 21 s, on one core. The release build keeps the system's default
# linker, the one a packager links with: it is the build whose link also proves that every
# library is named after the libraries that use it, an order lld does not check.
option(NUVARI_LLD "Link with lld when it is installed" OFF)
find_program(NUVARI_LLD_PROGRAM ld.lld)
if(NUVARI_LLD AND NUVARI_LLD_PROGRAM)
  add_link_options(-fuse-ld=lld)
endif()
