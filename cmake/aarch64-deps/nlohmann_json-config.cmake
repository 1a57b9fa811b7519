# nlohmann-json for the aarch64 build: header-only, from the host's headers.
include("${CMAKE_CURRENT_LIST_DIR}/host-headers.cmake")
if(NOT TARGET nlohmann_json::nlohmann_json)
  add_library(nlohmann_json::nlohmann_json INTERFACE IMPORTED)
  set_target_properties(nlohmann_json::nlohmann_json PROPERTIES
    INTERFACE_INCLUDE_DIRECTORIES "${VTRD_HOST_HEADERS}")
endif()
set(nlohmann_json_FOUND TRUE)
