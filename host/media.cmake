# The media module asks the desktop's file manager over D-Bus (sd-bus).
pkg_check_modules(SYSTEMD REQUIRED IMPORTED_TARGET libsystemd)
target_link_libraries(vp_host PUBLIC PkgConfig::SYSTEMD)
