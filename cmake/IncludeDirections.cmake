# Include directions. The platform layers (platform/<layer>) stand in for the
# operating system and its frameworks: they include only each other. The outside
# libraries (libraries/<name>) are built over the platform layers: they include
# platform layers, each other, the parameter model their project model is built
# over (NqMediaLib/src/model), the engine's clock interface that the actor
# library's tick clock extends (foundation/Clock.h) and the own-format movie
# reader the renderer decodes recordings with -- never the engine, the movie
# writers, the programs or the tools.
#
# Every component's include root already keeps a header that is not among its
# links from resolving; this check reads the include lines themselves, so that a
# wrong-way include fails the build even when someone adds the link it needs.
#
#   include(cmake/IncludeDirections.cmake)
#   ostrel_check_include_directions(<source folder>)   # at configure time
#   cmake -DOSTREL_SOURCE_DIR=<source folder> -P cmake/IncludeDirections.cmake
#                                                      # as a build step or by hand

# What the files under each folder may include (quoted includes, by their path
# from the repository root; a name without a folder is a header beside the
# including file).
set(OSTREL_PLATFORM_MAY_INCLUDE "^platform/")
set(OSTREL_LIBRARY_MAY_INCLUDE
    "^(platform/|libraries/|NqMediaLib/src/model/|foundation/Clock\\.h$|VyrWriter/Source/VydrDecoder\\.h$)")

# ostrel_include_direction_files(<out-var> <source folder>): the files checked,
# relative to the source folder.
function(ostrel_include_direction_files out source_dir)
  set(patterns)
  foreach(top platform libraries)
    foreach(ext h hpp c cpp)
      list(APPEND patterns ${source_dir}/${top}/*.${ext})
    endforeach()
  endforeach()
  file(GLOB_RECURSE files LIST_DIRECTORIES false RELATIVE ${source_dir} ${patterns})
  list(SORT files)
  set(${out} ${files} PARENT_SCOPE)
endfunction()

# ostrel_check_include_directions(<source folder>): fails with one line per
# wrong-way include.
function(ostrel_check_include_directions source_dir)
  ostrel_include_direction_files(files ${source_dir})
  set(errors "")
  foreach(f IN LISTS files)
    if(f MATCHES "^platform/")
      set(allowed "${OSTREL_PLATFORM_MAY_INCLUDE}")
      set(rule "a platform layer includes only platform layers")
    else()
      set(allowed "${OSTREL_LIBRARY_MAY_INCLUDE}")
      set(rule "a library includes only platform layers, libraries, the parameter model, the clock "
               "interface and the own-format reader")
      string(JOIN "" rule ${rule})
    endif()
    get_filename_component(folder ${f} DIRECTORY)
    file(STRINGS ${source_dir}/${f} lines REGEX "^[ \t]*#[ \t]*include[ \t]*\"")
    foreach(line IN LISTS lines)
      string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*\"([^\"]*)\".*$" "\\1" header "${line}")
      if(header MATCHES "\\.\\.")
        string(APPEND errors "  ${f}: includes \"${header}\": an include names its header by its path from the "
                             "repository root\n")
      elseif(NOT header MATCHES "/")
        if(NOT EXISTS ${source_dir}/${folder}/${header})
          string(APPEND errors "  ${f}: includes \"${header}\", which is not beside it\n")
        endif()
      elseif(NOT header MATCHES "${allowed}")
        string(APPEND errors "  ${f}: includes \"${header}\": ${rule}\n")
      endif()
    endforeach()
  endforeach()
  if(errors)
    message(FATAL_ERROR "wrong-way includes (cmake/IncludeDirections.cmake):\n${errors}")
  endif()
endfunction()

# ostrel_include_directions_step(): re-checks at build time whenever a checked
# file changes, before any platform layer or library is built.
function(ostrel_include_directions_step)
  ostrel_include_direction_files(files ${CMAKE_SOURCE_DIR})
  list(TRANSFORM files PREPEND ${CMAKE_SOURCE_DIR}/)
  set(stamp ${CMAKE_BINARY_DIR}/include-directions.checked)
  add_custom_command(OUTPUT ${stamp}
    COMMAND ${CMAKE_COMMAND} -DOSTREL_SOURCE_DIR=${CMAKE_SOURCE_DIR} -P ${CMAKE_SOURCE_DIR}/cmake/IncludeDirections.cmake
    COMMAND ${CMAKE_COMMAND} -E touch ${stamp}
    DEPENDS ${files} ${CMAKE_SOURCE_DIR}/cmake/IncludeDirections.cmake
    COMMENT "Checking the include directions of the platform layers and libraries"
    VERBATIM)
  add_custom_target(include_directions ALL DEPENDS ${stamp})
  foreach(top platform libraries)
    file(GLOB dirs LIST_DIRECTORIES true ${CMAKE_SOURCE_DIR}/${top}/*)
    foreach(dir IN LISTS dirs)
      if(IS_DIRECTORY ${dir} AND EXISTS ${dir}/CMakeLists.txt)
        get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
        foreach(t IN LISTS targets)
          add_dependencies(${t} include_directions)
        endforeach()
      endif()
    endforeach()
  endforeach()
endfunction()

if(CMAKE_SCRIPT_MODE_FILE STREQUAL CMAKE_CURRENT_LIST_FILE)
  if(NOT OSTREL_SOURCE_DIR)
    message(FATAL_ERROR "usage: cmake -DOSTREL_SOURCE_DIR=<source folder> -P IncludeDirections.cmake")
  endif()
  ostrel_check_include_directions(${OSTREL_SOURCE_DIR})
endif()
