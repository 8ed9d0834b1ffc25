# Build boundaries. Headers are included by their path from the repository root
# ("platform/quicktime/Movies.h"), yet no target has the repository root on its
# include path. Instead every component exports an include root of its own: a
# folder in the build tree holding one link, at the component's path, to the
# component's folder. A target sees the roots of itself and of what it links
# (PUBLIC links pass theirs on), so an include of a component that is not among
# a target's LIBS -- a lower layer reaching into one above it -- fails to build.
#
# Every component's CMakeLists.txt therefore declares:
#   ostrel_component(NAME target LIBS <the components and packages it uses>)
# or, for a target made by hand (a shared library, a program's core):
#   add_library(target ...)  /  add_executable(target ...)
#   ostrel_include_root(target)             # exports this folder
#   target_link_libraries(target PUBLIC <the components it uses>)
# Never add ${CMAKE_SOURCE_DIR} to an include path: the configure step fails on it.

# ostrel_include_root(target [FILES header...]): exports the calling folder as
# the target's include root; with FILES, only those headers of it (a header-only
# part of a component that others may use without the rest).
function(ostrel_include_root target)
  cmake_parse_arguments(R "" "" "FILES" ${ARGN})
  file(RELATIVE_PATH rel ${CMAKE_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR})
  set(root ${CMAKE_BINARY_DIR}/include-roots/${target})
  if(R_FILES)
    foreach(f IN LISTS R_FILES)
      ostrel_link_path(${CMAKE_CURRENT_SOURCE_DIR}/${f} ${root}/${rel}/${f})
    endforeach()
  else()
    ostrel_link_path(${CMAKE_CURRENT_SOURCE_DIR} ${root}/${rel})
  endif()
  ostrel_add_root(${target} ${root})
endfunction()

# ostrel_add_root(target root): a library passes its root on to what links it; a
# program keeps it to itself.
function(ostrel_add_root target root)
  get_target_property(type ${target} TYPE)
  if(type STREQUAL "INTERFACE_LIBRARY")
    target_include_directories(${target} INTERFACE ${root})
  elseif(type MATCHES "LIBRARY$")
    target_include_directories(${target} PUBLIC ${root})
  else()
    target_include_directories(${target} PRIVATE ${root})
  endif()
endfunction()

# ostrel_link_path(path link): makes link a symbolic link to path, a folder or
# a file (again when the source tree has moved).
function(ostrel_link_path path link)
  if(IS_SYMLINK ${link})
    file(READ_SYMLINK ${link} current)
    if(current STREQUAL path)
      return()
    endif()
    file(REMOVE ${link})
  endif()
  get_filename_component(parent ${link} DIRECTORY)
  file(MAKE_DIRECTORY ${parent})
  file(CREATE_LINK ${path} ${link} SYMBOLIC)
endfunction()

# ostrel_tests_root(target): test and benchmark programs include the test
# helpers as "tests/support/...", "tests/<component>/...".
function(ostrel_tests_root target)
  set(root ${CMAKE_BINARY_DIR}/include-roots/tests)
  ostrel_link_path(${CMAKE_SOURCE_DIR}/tests ${root}/tests)
  ostrel_add_root(${target} ${root})
endfunction()

# ostrel_check_include_roots(): fails the configure step when a target in the
# tree puts the repository root on an include path.
function(ostrel_check_include_roots)
  set(pending ${CMAKE_SOURCE_DIR})
  while(pending)
    list(POP_FRONT pending dir)
    get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
    list(APPEND pending ${subdirs})
    get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
    foreach(t IN LISTS targets)
      foreach(prop INCLUDE_DIRECTORIES INTERFACE_INCLUDE_DIRECTORIES)
        get_target_property(dirs ${t} ${prop})
        if(dirs)
          foreach(d IN LISTS dirs)
            if(d STREQUAL CMAKE_SOURCE_DIR OR d STREQUAL "${CMAKE_SOURCE_DIR}/")
              message(FATAL_ERROR "${t} (${dir}) puts the repository root on its include path: "
                "declare the folder with ostrel_component() or ostrel_include_root() and link "
                "the components it uses (cmake/Helpers.cmake)")
            endif()
          endforeach()
        endif()
      endforeach()
    endforeach()
  endwhile()
endfunction()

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
  ostrel_tests_root(${T_NAME})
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
  ostrel_tests_root(${B_NAME})
  set_target_properties(${B_NAME} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench)
endfunction()

# ostrel_component(NAME target [SHARED] [DIRS dir...] [EXCLUDE file...] [LIBS lib...])
# One library per component folder. Sources are every *.cpp/*.c in the given
# folders (relative to the calling folder; default "."), collected at configure
# time so that a new file is built without editing a list; EXCLUDE names files
# (relative to the calling folder) that a target of their own builds instead. A folder without
# sources yet gives an INTERFACE library that only carries includes and links.
# Headers are included by their path from the repository root, but each
# component exports only its own include root (see ostrel_include_root): a
# component's LIBS are the layers it may use, and it sees their headers and no
# others.
function(ostrel_component)
  cmake_parse_arguments(C "SHARED" "NAME" "DIRS;EXCLUDE;LIBS" ${ARGN})
  if(NOT C_DIRS)
    set(C_DIRS .)
  endif()
  set(srcs)
  foreach(d IN LISTS C_DIRS)
    file(GLOB found CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${d}/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/${d}/*.c)
    list(APPEND srcs ${found})
  endforeach()
  foreach(f IN LISTS C_EXCLUDE)
    list(REMOVE_ITEM srcs ${CMAKE_CURRENT_SOURCE_DIR}/${f})
  endforeach()
  if(srcs)
    if(C_SHARED)
      add_library(${C_NAME} SHARED ${srcs})
    else()
      add_library(${C_NAME} STATIC ${srcs})
    endif()
    target_link_libraries(${C_NAME} PUBLIC ${C_LIBS} Threads::Threads)
  else()
    add_library(${C_NAME} INTERFACE)
    target_link_libraries(${C_NAME} INTERFACE ${C_LIBS} Threads::Threads)
  endif()
  ostrel_include_root(${C_NAME})
endfunction()
