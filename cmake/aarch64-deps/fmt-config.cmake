# fmt for the aarch64 build: header-only, from the host's headers.
include("${CMAKE_CURRENT_LIST_DIR}/host-headers.cmake")
if(NOT TARGET fmt::fmt-header-only)
  add_library(fmt::fmt-header-only INTERFACE IMPORTED)
  set_target_properties(fmt::fmt-header-only PROPERTIES
    INTERFACE_COMPILE_DEFINITIONS "FMT_HEADER_ONLY=1"
    INTERFACE_INCLUDE_DIRECTORIES "${VTRD_HOST_HEADERS}")
endif()
if(NOT TARGET fmt::fmt)
  add_library(fmt::fmt ALIAS fmt::fmt-header-only)
endif()
set(fmt_FOUND TRUE)
