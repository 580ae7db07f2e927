# The libraries of the Windows build, under the names that the Linux build's
# find_package calls give, so that core/ links the same targets either way.
# VELKET_WIN_DEPS is the tree that scripts/windows-deps prints: static
# OpenSSL, expat, qrcodegen and GoogleTest built with the cross compiler, and
# headers/, a folder of symlinks to the header-only libraries (asio,
# nlohmann-json, fmt, spdlog) that is passed with -isystem so that the rest of
# /usr/include stays out of the cross compiler's sight.
set(VELKET_WIN_DEPS "" CACHE PATH "The tree built by scripts/windows-deps")
if(NOT EXISTS "${VELKET_WIN_DEPS}/done")
  message(FATAL_ERROR "VELKET_WIN_DEPS must name the tree that scripts/windows-deps built")
endif()

find_package(Threads REQUIRED)

function(velket_imported_lib name file)
  add_library(${name} STATIC IMPORTED GLOBAL)
  set_target_properties(${name} PROPERTIES
    IMPORTED_LOCATION "${VELKET_WIN_DEPS}/lib/${file}"
    INTERFACE_INCLUDE_DIRECTORIES "${VELKET_WIN_DEPS}/include")
endfunction()

velket_imported_lib(OpenSSL::Crypto libcrypto.a)
set_property(TARGET OpenSSL::Crypto PROPERTY INTERFACE_LINK_LIBRARIES ws2_32 gdi32 crypt32 bcrypt)
velket_imported_lib(OpenSSL::SSL libssl.a)
set_property(TARGET OpenSSL::SSL PROPERTY INTERFACE_LINK_LIBRARIES OpenSSL::Crypto)

velket_imported_lib(EXPAT::EXPAT libexpat.a)
set_property(TARGET EXPAT::EXPAT PROPERTY INTERFACE_COMPILE_DEFINITIONS XML_STATIC)

velket_imported_lib(PkgConfig::QRCODEGEN libqrcodegencpp.a)

add_library(velket_header_libs INTERFACE IMPORTED GLOBAL)
set_target_properties(velket_header_libs PROPERTIES
  INTERFACE_SYSTEM_INCLUDE_DIRECTORIES "${VELKET_WIN_DEPS}/headers"
  INTERFACE_INCLUDE_DIRECTORIES "${VELKET_WIN_DEPS}/headers")
add_library(nlohmann_json::nlohmann_json ALIAS velket_header_libs)
add_library(fmt::fmt INTERFACE IMPORTED GLOBAL)
set_target_properties(fmt::fmt PROPERTIES
  INTERFACE_COMPILE_DEFINITIONS FMT_HEADER_ONLY
  INTERFACE_LINK_LIBRARIES velket_header_libs)
add_library(spdlog::spdlog INTERFACE IMPORTED GLOBAL)
set_target_properties(spdlog::spdlog PROPERTIES INTERFACE_LINK_LIBRARIES fmt::fmt)

set(GTest_DIR "${VELKET_WIN_DEPS}/lib/cmake/GTest" CACHE PATH "" FORCE)
