# Screen and window capture: libswscale for scaling and BGRA to NV12, libturbojpeg for the thumbnails (the
# desktop itself is the platform's, see platform/platform.cmake).
pkg_check_modules(TELA_MEDIA REQUIRED IMPORTED_TARGET libswscale libavutil libturbojpeg)
target_link_libraries(vp_host PUBLIC PkgConfig::TELA_MEDIA)
