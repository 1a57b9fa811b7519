# A directory in the build tree that holds links to the header-only libraries
# and nothing else: adding the host's /usr/include itself to a cross compile
# would put the host's C library headers in front of the sysroot's.
#
# cpp-httplib: Debian's header is split from an implementation that exists
# only as a host shared library, so the aarch64 build uses the single-header
# form (VTRD_HTTPLIB_HEADER, from scripts/fetch-httplib-source.sh), without
# TLS or compression: the firmware API is plain HTTP on the loopback address.
# It takes the place of the pkg-config module "cpp-httplib" that the host
# build links.
set(VTRD_HOST_HEADERS "${CMAKE_BINARY_DIR}/host-headers")
set(VTRD_HTTPLIB_HEADER "" CACHE FILEPATH "cpp-httplib in its single-header form")
if(NOT EXISTS "${VTRD_HTTPLIB_HEADER}")
  message(FATAL_ERROR "VTRD_HTTPLIB_HEADER must name cpp-httplib's single header (scripts/fetch-httplib-source.sh)")
endif()
file(MAKE_DIRECTORY "${VTRD_HOST_HEADERS}/pkgconfig")
foreach(entry fmt nlohmann)
  if(NOT EXISTS "/usr/include/${entry}")
    message(FATAL_ERROR "host header /usr/include/${entry} is missing (scripts/install-deps.sh)")
  endif()
  file(CREATE_LINK "/usr/include/${entry}" "${VTRD_HOST_HEADERS}/${entry}" SYMBOLIC)
endforeach()
file(CREATE_LINK "${VTRD_HTTPLIB_HEADER}" "${VTRD_HOST_HEADERS}/httplib.h" SYMBOLIC)
set(HTTPLIB_INCLUDE_DIR "${VTRD_HOST_HEADERS}" CACHE PATH "" FORCE)

# pkg-config sees only this module in the cross build; the imported target it
# would make exists already, so nothing of the host's is linked.
file(WRITE "${VTRD_HOST_HEADERS}/pkgconfig/cpp-httplib.pc"
  "Name: cpp-httplib\nDescription: header-only, for the aarch64 build\nVersion: 0.11.4\nCflags: -I${VTRD_HOST_HEADERS}\n")
set(ENV{PKG_CONFIG_LIBDIR} "${VTRD_HOST_HEADERS}/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")
if(NOT TARGET PkgConfig::CPPHTTPLIB)
  add_library(PkgConfig::CPPHTTPLIB INTERFACE IMPORTED GLOBAL)
  set_target_properties(PkgConfig::CPPHTTPLIB PROPERTIES INTERFACE_INCLUDE_DIRECTORIES "${VTRD_HOST_HEADERS}")
endif()
