# The virtual camera's frame conversion (I420 from the page to the camera's BGR): libswscale.
pkg_check_modules(VCAM_SWSCALE REQUIRED IMPORTED_TARGET libswscale libavutil)
target_link_libraries(vp_host PUBLIC PkgConfig::VCAM_SWSCALE)
