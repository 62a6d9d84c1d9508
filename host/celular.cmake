# The phone camera server: HTTPS with Boost.Beast over OpenSSL (libssl), the certificate with OpenSSL, the QR
# code's matrix with libqrencode (the SVG is drawn by the host).
pkg_check_modules(CELULAR_QR REQUIRED IMPORTED_TARGET libqrencode)
target_link_libraries(vp_host PUBLIC OpenSSL::SSL PkgConfig::CELULAR_QR)
