# The settings store seals its secrets with libsodium; the folder picker talks to the desktop portal over
# the session bus with sd-bus.
pkg_check_modules(SODIUM REQUIRED IMPORTED_TARGET libsodium)
pkg_check_modules(SYSTEMD REQUIRED IMPORTED_TARGET libsystemd)
target_link_libraries(vp_host PUBLIC PkgConfig::SODIUM PkgConfig::SYSTEMD)
