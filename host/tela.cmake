# Screen and window capture: X11 (RandR monitors, MIT-SHM pixels, Composite window pixmaps, XFixes cursor),
# libswscale for scaling and BGRA to NV12, libturbojpeg for the thumbnails.
pkg_check_modules(TELA_X11 REQUIRED IMPORTED_TARGET x11 xext xrandr xfixes xcomposite)
pkg_check_modules(TELA_MEDIA REQUIRED IMPORTED_TARGET libswscale libavutil libturbojpeg)
target_link_libraries(vp_host PUBLIC PkgConfig::TELA_X11 PkgConfig::TELA_MEDIA)
