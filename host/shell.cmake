# The window shell: Boost.Asio/Beast for the local server, OpenSSL for the per-run secret, brotli for the page
# files compressed into the executable at build time, zlib for frames that travel compressed.
find_package(Boost 1.81 REQUIRED)
find_package(OpenSSL REQUIRED)
find_package(ZLIB REQUIRED)
pkg_check_modules(BROTLI REQUIRED IMPORTED_TARGET libbrotlidec libbrotlienc)
target_link_libraries(vp_host PUBLIC Boost::headers OpenSSL::Crypto PkgConfig::BROTLI ZLIB::ZLIB)
target_compile_definitions(vp_host PUBLIC BOOST_ASIO_NO_DEPRECATED BOOST_BEAST_USE_STD_STRING_VIEW)

# The page as served: the files of page/ that are among the served paths, plus the two files that come from
# the pinned npm packages. Any other file in page/ stops the build, so nothing is shipped by accident.
set(VP_PAGE_DIR ${PROJECT_SOURCE_DIR}/page)
set(VP_PAGE_PATHS
  /index.html /projector.html /styles.css
  /js/bridge-vorlen.js /js/app.js /js/layouts.js /js/compositor.js /js/sources.js /js/audio.js /js/outputs.js
  /js/nv12-worker.js /js/celular.js /js/casca.js /js/reuniao.js /js/conversa.js /js/demandas.js
  /js/atualizacao.js
  /vendor/livekit-client.esm.mjs
  /marca/simbolo-principal.svg /marca/vandrel-fundo-escuro.svg
  "/fonts/Manrope[wght].woff2")
set(VP_PAGE_FROM_NPM_/vendor/livekit-client.esm.mjs
  ${PROJECT_SOURCE_DIR}/node_modules/livekit-client/dist/livekit-client.esm.mjs)
set("VP_PAGE_FROM_NPM_/fonts/Manrope[wght].woff2"
  ${PROJECT_SOURCE_DIR}/node_modules/@fontsource-variable/manrope/files/manrope-latin-wght-normal.woff2)

file(GLOB_RECURSE vp_page_present CONFIGURE_DEPENDS LIST_DIRECTORIES false RELATIVE ${VP_PAGE_DIR} ${VP_PAGE_DIR}/*)
foreach(rel IN LISTS vp_page_present)
  if(NOT "/${rel}" IN_LIST VP_PAGE_PATHS)
    message(FATAL_ERROR "page/${rel} não é um dos arquivos servidos da página; remova-o ou acrescente-o à lista")
  endif()
endforeach()

set(vp_page_args)
set(vp_page_deps)
foreach(path IN LISTS VP_PAGE_PATHS)
  set(file "")
  if(DEFINED "VP_PAGE_FROM_NPM_${path}")
    set(file "${VP_PAGE_FROM_NPM_${path}}")
    if(NOT EXISTS "${file}" AND EXISTS "${VP_PAGE_DIR}${path}")
      set(file "${VP_PAGE_DIR}${path}")
    endif()
    if(NOT EXISTS "${file}")
      message(FATAL_ERROR "falta ${file}: rode scripts/install-deps (npm ci)")
    endif()
  elseif(EXISTS "${VP_PAGE_DIR}${path}")
    set(file "${VP_PAGE_DIR}${path}")
  endif()
  if(file)
    list(APPEND vp_page_args "${path}=${file}")
    list(APPEND vp_page_deps "${file}")
  endif()
endforeach()

add_executable(vp_embed_page ${PROJECT_SOURCE_DIR}/scripts/embed_page.cpp)
target_link_libraries(vp_embed_page PRIVATE PkgConfig::BROTLI)

set(vp_page_cpp ${CMAKE_CURRENT_BINARY_DIR}/page_files_data.cpp)
add_custom_command(
  OUTPUT ${vp_page_cpp}
  COMMAND vp_embed_page ${vp_page_cpp} ${CMAKE_CURRENT_SOURCE_DIR}/shell/runtime.js ${vp_page_args}
  DEPENDS vp_embed_page ${CMAKE_CURRENT_SOURCE_DIR}/shell/runtime.js ${vp_page_deps}
  COMMENT "Compressing the page files into the host"
  VERBATIM)
target_sources(vp_host PRIVATE ${vp_page_cpp})
