# Online update: libcurl for the HTTPS downloads, libsodium for the minisign signatures. The update server,
# the public key the installers are signed for and this build's platform key are fixed at build time.
pkg_check_modules(ATUALIZACAO REQUIRED IMPORTED_TARGET libcurl libsodium)
target_link_libraries(vp_host PUBLIC PkgConfig::ATUALIZACAO)

string(TOLOWER "${CMAKE_SYSTEM_NAME}-${CMAKE_SYSTEM_PROCESSOR}" VP_UPDATE_PLATFORM_DEFAULT)
set(VP_UPDATE_SERVER "https://atualizacoes.vandrel.com.br" CACHE STRING
    "Update server: the manifest is <server>/v1/ultima.json, the download page <server>/download")
set(VP_UPDATE_PUBLIC_KEY "" CACHE STRING
    "Base64 text of the minisign public key file that update installers are signed for")
set(VP_UPDATE_PLATFORM "${VP_UPDATE_PLATFORM_DEFAULT}" CACHE STRING
    "The member of the manifest's platforms that describes this build's installer")
string(REGEX REPLACE "/+$" "" VP_UPDATE_SERVER_TRIMMED "${VP_UPDATE_SERVER}")
set_source_files_properties(${CMAKE_CURRENT_LIST_DIR}/atualizacao_config.cpp PROPERTIES COMPILE_DEFINITIONS
  "VP_UPDATE_SERVER=\"${VP_UPDATE_SERVER_TRIMMED}\";VP_UPDATE_PUBLIC_KEY=\"${VP_UPDATE_PUBLIC_KEY}\";VP_UPDATE_PLATFORM=\"${VP_UPDATE_PLATFORM}\"")
