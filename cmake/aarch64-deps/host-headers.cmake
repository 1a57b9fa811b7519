# A directory in the build tree that holds links to the host's header-only
# libraries and nothing else: adding /usr/include itself to a cross compile
# would put the host's C library headers in front of the sysroot's.
set(VTRD_HOST_HEADERS "${CMAKE_BINARY_DIR}/host-headers")
if(NOT EXISTS "${VTRD_HOST_HEADERS}/.done")
  file(MAKE_DIRECTORY "${VTRD_HOST_HEADERS}")
  foreach(entry fmt nlohmann httplib.h)
    if(NOT EXISTS "/usr/include/${entry}")
      message(FATAL_ERROR "host header /usr/include/${entry} is missing (scripts/install-deps.sh)")
    endif()
    file(CREATE_LINK "/usr/include/${entry}" "${VTRD_HOST_HEADERS}/${entry}" SYMBOLIC)
  endforeach()
  file(TOUCH "${VTRD_HOST_HEADERS}/.done")
endif()
set(HTTPLIB_INCLUDE_DIR "${VTRD_HOST_HEADERS}" CACHE PATH "" FORCE)
