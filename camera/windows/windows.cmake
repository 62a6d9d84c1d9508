# The Windows library (cross-compiled with mingw-w64): frame channel over Win32 objects, sender
# functions and the DirectShow source filter in one in-process COM server.
set(VELKO_DIR ${CMAKE_CURRENT_SOURCE_DIR})
set(VELKO_WINDOWS_FLAGS -DSTRSAFE_NO_DEPRECATE -DNOMINMAX -D_WIN32_WINNT=0x0601)

add_library(velko-camera-win-core STATIC ${VELKO_CORE_SOURCES} ${VELKO_DIR}/os_win32.cpp ${VELKO_DIR}/camera_sender.cpp)
target_include_directories(velko-camera-win-core PUBLIC ${VELKO_DIR})
target_compile_options(velko-camera-win-core PUBLIC ${VELKO_WINDOWS_FLAGS} -Wall -Wextra)
target_link_libraries(velko-camera-win-core PUBLIC winmm)

add_library(velko-camera SHARED ${VELKO_CORE_SOURCES} ${VELKO_DIR}/os_win32.cpp ${VELKO_DIR}/camera_sender.cpp
  ${VELKO_DIR}/windows/com_base.cpp ${VELKO_DIR}/windows/tessavo.cpp ${VELKO_DIR}/windows/dll.cpp
  ${VELKO_DIR}/windows/velko-camera.def)
target_include_directories(velko-camera PRIVATE ${VELKO_DIR})
target_compile_options(velko-camera PRIVATE ${VELKO_WINDOWS_FLAGS} -Wall -Wextra)
target_link_libraries(velko-camera PRIVATE strmiids ole32 oleaut32 uuid advapi32 winmm)
set_target_properties(velko-camera PROPERTIES PREFIX "" OUTPUT_NAME velko-camera)
# No runtime DLLs to ship beside it: the C++ runtime and the thread library are linked in.
target_link_options(velko-camera PRIVATE -static -static-libgcc -static-libstdc++ -s)
if(CMAKE_SIZEOF_VOID_P EQUAL 4)
  target_link_options(velko-camera PRIVATE -Wl,--kill-at -Wl,--enable-stdcall-fixup)
endif()

# Windows programs for the tests under Wine (given by the main build for the x64 library).
if(VELKO_WINE_TESTS_DIR)
  add_subdirectory(${VELKO_WINE_TESTS_DIR} wine-tests)
endif()
