# ostrel_test(NAME name LABELS l1 [l2...] SOURCES s1 [s2...] LIBS lib1 [lib2...]
#             [ENVIRONMENT VAR=value ...] [TIMEOUT seconds])
# Builds a GoogleTest executable and registers it with ctest under its component
# labels. Tests that need an X server add the label x11. Every test runs with
# DISPLAY cleared, so that none reaches a display it did not start itself, and
# with HOME in the build folder, so that logs and preference files stay there.
set(OSTREL_TEST_HOME ${CMAKE_BINARY_DIR}/test-home)
file(MAKE_DIRECTORY ${OSTREL_TEST_HOME})
function(ostrel_test)
  cmake_parse_arguments(T "" "NAME;TIMEOUT" "LABELS;SOURCES;LIBS;ENVIRONMENT" ${ARGN})
  add_executable(${T_NAME} ${T_SOURCES})
  target_link_libraries(${T_NAME} PRIVATE ${T_LIBS} GTest::gmock GTest::gtest_main Threads::Threads)
  set_target_properties(${T_NAME} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  add_test(NAME ${T_NAME} COMMAND ${T_NAME})
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  set_tests_properties(${T_NAME} PROPERTIES
    LABELS "${T_LABELS}"
    TIMEOUT ${T_TIMEOUT}
    ENVIRONMENT "DISPLAY=;HOME=${OSTREL_TEST_HOME};OSTREL_TEST_SOURCE_DIR=${CMAKE_CURRENT_SOURCE_DIR};OSTREL_BUILD_DIR=${CMAKE_BINARY_DIR};${T_ENVIRONMENT}")
endfunction()

# ostrel_bench(NAME name SOURCES ... LIBS ...): a Google Benchmark program under bench/.
function(ostrel_bench)
  cmake_parse_arguments(B "" "NAME" "SOURCES;LIBS" ${ARGN})
  add_executable(${B_NAME} ${B_SOURCES})
  target_link_libraries(${B_NAME} PRIVATE ${B_LIBS} benchmark::benchmark Threads::Threads)
  set_target_properties(${B_NAME} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench)
endfunction()

# ostrel_component(NAME target [SHARED] [DIRS dir...] [LIBS lib...])
# One library per component folder. Sources are every *.cpp/*.c in the given
# folders (relative to the calling folder; default "."), collected at configure
# time so that a new file is built without editing a list. A folder without
# sources yet gives an INTERFACE library that only carries includes and links.
# Headers are included by their path from the repository root.
function(ostrel_component)
  cmake_parse_arguments(C "SHARED" "NAME" "DIRS;LIBS" ${ARGN})
  if(NOT C_DIRS)
    set(C_DIRS .)
  endif()
  set(srcs)
  foreach(d IN LISTS C_DIRS)
    file(GLOB found CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${d}/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/${d}/*.c)
    list(APPEND srcs ${found})
  endforeach()
  if(srcs)
    if(C_SHARED)
      add_library(${C_NAME} SHARED ${srcs})
    else()
      add_library(${C_NAME} STATIC ${srcs})
    endif()
    target_include_directories(${C_NAME} PUBLIC ${CMAKE_SOURCE_DIR})
    target_link_libraries(${C_NAME} PUBLIC ${C_LIBS} Threads::Threads)
  else()
    add_library(${C_NAME} INTERFACE)
    target_include_directories(${C_NAME} INTERFACE ${CMAKE_SOURCE_DIR})
    target_link_libraries(${C_NAME} INTERFACE ${C_LIBS} Threads::Threads)
  endif()
endfunction()
