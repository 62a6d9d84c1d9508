# The Windows builds of velko-camera (x64 and x86), cross-compiled with mingw-w64 as external
# projects of this same folder, so that one `cmake --build` builds everything.
find_program(VELKO_MINGW_X64 x86_64-w64-mingw32-g++-posix)
find_program(VELKO_MINGW_X86 i686-w64-mingw32-g++-posix)
if(NOT VELKO_MINGW_X64 OR NOT VELKO_MINGW_X86)
  message(WARNING "mingw-w64 not found: the Windows builds of velko-camera are skipped")
  return()
endif()

include(ExternalProject)
foreach(arch x64 x86)
  set(bin ${CMAKE_CURRENT_BINARY_DIR}/windows-${arch})
  set(extra)
  if(arch STREQUAL "x64")
    # The programs the Wine tests run are Windows programs too.
    set(extra -DVELKO_WINE_TESTS_DIR=${PROJECT_SOURCE_DIR}/tests/camera/wine)
  endif()
  ExternalProject_Add(velko-camera-${arch}
    SOURCE_DIR ${CMAKE_CURRENT_SOURCE_DIR}
    BINARY_DIR ${bin}
    CMAKE_GENERATOR Ninja
    CMAKE_ARGS -DCMAKE_TOOLCHAIN_FILE=${CMAKE_CURRENT_SOURCE_DIR}/windows/mingw-${arch}.cmake
               -DCMAKE_BUILD_TYPE=Release ${extra}
    # One job each: the outer build already runs both side by side.
    BUILD_COMMAND ${CMAKE_COMMAND} --build ${bin} -j1
    INSTALL_COMMAND ""
    BUILD_ALWAYS ON
    BUILD_BYPRODUCTS ${bin}/velko-camera.dll)
  set(VELKO_CAMERA_DLL_${arch} ${bin}/velko-camera.dll CACHE INTERNAL "Windows build of velko-camera")
  set(VELKO_WINDOWS_BIN_${arch} ${bin} CACHE INTERNAL "")
endforeach()
set(VELKO_OBJDUMP_x64 x86_64-w64-mingw32-objdump CACHE INTERNAL "")
set(VELKO_OBJDUMP_x86 i686-w64-mingw32-objdump CACHE INTERNAL "")

# What the Windows installer ships: the script with both builds beside it.
set(package ${CMAKE_CURRENT_BINARY_DIR}/pacote)
add_custom_target(velko-camera-pacote ALL
  COMMAND ${CMAKE_COMMAND} -E make_directory ${package}/x64 ${package}/x86
  COMMAND ${CMAKE_COMMAND} -E copy_if_different ${VELKO_CAMERA_DLL_x64} ${package}/x64/velko-camera.dll
  COMMAND ${CMAKE_COMMAND} -E copy_if_different ${VELKO_CAMERA_DLL_x86} ${package}/x86/velko-camera.dll
  COMMAND ${CMAKE_COMMAND} -E copy_if_different ${PROJECT_SOURCE_DIR}/installer/instalar-camera.cmd
          ${package}/instalar-camera.cmd
  DEPENDS velko-camera-x64 velko-camera-x86
  COMMENT "Camera package for Windows")
