# The Debian package (`cpack --preset release`, `make package`): the agent lives in /opt/nuvari
# (bin/ with the executable, its MCP runtime script and the nuvari-node link; lib/nuvari/ with the
# modules, which agent modules install themselves; libexec/ with the elevation helper), and the
# desktop integration goes to the places the desktop looks in.
include_guard(GLOBAL)

set(NUVARI_INSTALL_ROOT /opt/nuvari)
set(NUVARI_APP_ID com.nuvari.desktop.v2)
set(packaging_dir ${CMAKE_SOURCE_DIR}/packaging)
set(CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)

install(TARGETS nuvari_desktop_v2 RUNTIME DESTINATION bin)
install(FILES ${CMAKE_RUNTIME_OUTPUT_DIRECTORY}/sidecar/index.mjs DESTINATION bin/sidecar)
install(TARGETS nuvari_copilot_settings_helper RUNTIME DESTINATION libexec)

# The runtime runs on Debian's Node.js (a dependency), reached through a link, never a copy. The
# link is relative because CPack follows links when it sums the Installed-Size: an absolute one
# would count the build machine's Node.js into the package.
set(package_links ${CMAKE_BINARY_DIR}/package-links)
file(MAKE_DIRECTORY ${package_links})
file(CREATE_LINK ../../../usr/bin/node ${package_links}/nuvari-node SYMBOLIC)
file(CREATE_LINK ${NUVARI_INSTALL_ROOT}/bin/nuvari_desktop_v2 ${package_links}/nuvari_desktop_v2 SYMBOLIC)
install(FILES ${package_links}/nuvari-node DESTINATION bin)
# The desktop entry starts `nuvari_desktop_v2` from the PATH.
install(FILES ${package_links}/nuvari_desktop_v2 DESTINATION /usr/bin)

install(FILES ${packaging_dir}/${NUVARI_APP_ID}.desktop DESTINATION /usr/share/applications)
install(FILES ${packaging_dir}/${NUVARI_APP_ID}.policy DESTINATION /usr/share/polkit-1/actions)
foreach(size 32 64 256)
  set(icon ${packaging_dir}/icons/${size}x${size}.png)
  if(size EQUAL 256)
    set(icon ${packaging_dir}/icons/icon.png)
  endif()
  install(FILES ${icon} DESTINATION /usr/share/icons/hicolor/${size}x${size}/apps
          RENAME ${NUVARI_APP_ID}.png)
endforeach()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME nuvari-desktop-v2)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR Nuvari)
set(CPACK_PACKAGE_CONTACT "Nuvari <support@nuvari.example>" CACHE STRING "Maintainer of the Debian package")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Nuvari desktop agent: AI tools tied to your organisation")
set(CPACK_PACKAGING_INSTALL_PREFIX ${NUVARI_INSTALL_ROOT})
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
# Depends: the libraries the executable and every module actually link, and the runtime's Node.js.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "nodejs (>= 18.19)")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "pkexec, xdg-utils")
# One script serves as postinst and postrm; it tells them apart by its first argument.
foreach(script postinst postrm)
  configure_file(${packaging_dir}/debian/refresh-desktop-databases ${CMAKE_BINARY_DIR}/debian/${script} COPYONLY)
  list(APPEND CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${CMAKE_BINARY_DIR}/debian/${script})
endforeach()
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
