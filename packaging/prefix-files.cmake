# SPDX-License-Identifier: GPL-3.0-or-later
# Run at install time: the menu entry and the launcher name paths under the prefix installed
# to (cmake --install --prefix, or /usr when CPack makes the package), not the configured one.
# Given: TONVIRKE_SOURCE, TONVIRKE_OUT, TONVIRKE_BINDIR, TONVIRKE_LIBEXECDIR.
foreach(dir BINDIR LIBEXECDIR)
  cmake_path(ABSOLUTE_PATH TONVIRKE_${dir} BASE_DIRECTORY "${CMAKE_INSTALL_PREFIX}" NORMALIZE
             OUTPUT_VARIABLE CMAKE_INSTALL_FULL_${dir})
endforeach()
file(RELATIVE_PATH TONVIRKE_LAUNCHER_TO_BINDIR
     "${CMAKE_INSTALL_FULL_LIBEXECDIR}/tonvirke" "${CMAKE_INSTALL_FULL_BINDIR}")
configure_file("${TONVIRKE_SOURCE}/tonvirke.desktop.in" "${TONVIRKE_OUT}/tonvirke.desktop" @ONLY)
configure_file("${TONVIRKE_SOURCE}/start-in-home.in" "${TONVIRKE_OUT}/start-in-home" @ONLY)
