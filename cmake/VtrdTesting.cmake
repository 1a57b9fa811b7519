# vtrd_test(NAME <name> LABEL unit|kernel|e2e SOURCES ... LIBS ...)
#
# unit tests run as they are; kernel and e2e tests run inside a fresh private
# network + mount namespace (tests/support/in-netns.sh), never in the host's.
set(VTRD_IN_NETNS ${CMAKE_SOURCE_DIR}/tests/support/in-netns.sh)

function(vtrd_test)
  cmake_parse_arguments(T "" "NAME;LABEL;TIMEOUT" "SOURCES;LIBS" ${ARGN})
  add_executable(${T_NAME} ${T_SOURCES})
  target_link_libraries(${T_NAME} PRIVATE ${T_LIBS} vtrd_test_support GTest::gtest GTest::gtest_main)
  if(T_LABEL STREQUAL "unit")
    add_test(NAME ${T_NAME} COMMAND ${T_NAME})
  else()
    add_test(NAME ${T_NAME} COMMAND ${VTRD_IN_NETNS} $<TARGET_FILE:${T_NAME}>)
  endif()
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  set_tests_properties(${T_NAME} PROPERTIES LABELS ${T_LABEL} TIMEOUT ${T_TIMEOUT}
    ENVIRONMENT "VTRD_SOURCE_DIR=${CMAKE_SOURCE_DIR};VTRD_BINARY=$<TARGET_FILE:vtrd>")
endfunction()
