# The platform layer: the interfaces in host/platform/ and the one backend chosen here, with the libraries
# only that backend uses. Another backend goes beside linux/ with a branch of its own.
if(CMAKE_SYSTEM_NAME STREQUAL "Linux")
  file(GLOB VP_PLATFORM_SOURCES CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/linux/*.cpp)
  # X11 for capture (RandR monitors, MIT-SHM pixels, Composite window pixmaps, XFixes cursor) and, through XCB,
  # the size hints of the browser's window; sd-bus for the desktop's file manager and folder portal, libsodium
  # for the user's secrets, the dynamic loader for the camera library.
  pkg_check_modules(PLATFORM_X11 REQUIRED IMPORTED_TARGET x11 xext xrandr xfixes xcomposite xcb)
  pkg_check_modules(PLATFORM_SYSTEMD REQUIRED IMPORTED_TARGET libsystemd)
  pkg_check_modules(PLATFORM_SODIUM REQUIRED IMPORTED_TARGET libsodium)
  set(VP_PLATFORM_LIBRARIES PkgConfig::PLATFORM_X11 PkgConfig::PLATFORM_SYSTEMD PkgConfig::PLATFORM_SODIUM
      ${CMAKE_DL_LIBS})
else()
  message(FATAL_ERROR "no platform backend for ${CMAKE_SYSTEM_NAME}")
endif()
target_sources(vp_host PRIVATE ${VP_PLATFORM_SOURCES})
target_link_libraries(vp_host PUBLIC ${VP_PLATFORM_LIBRARIES})
