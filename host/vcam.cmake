# The virtual camera bridge: the camera library is loaded at run time by path (platform/shared_library.h), the
# frames the page writes as I420 are converted with libswscale (vcam_frame.cmake). The development tree's
# installer folder is where vcam_install looks when no installer lies beside the executable.
target_compile_definitions(vp_host PRIVATE VP_CAMERA_INSTALLER_FOLDER="${PROJECT_SOURCE_DIR}/installer")
