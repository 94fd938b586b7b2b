# Fails when a file of one module includes a header of a module it does not link.
#
#   cmake -DSOURCE_DIR=<src folder> -DGRAPH=<graph file> -P check_include_direction.cmake
#
# GRAPH holds one line per module, "<module>: <module it links> ...", the direct links only
# (quenlith_write_module_graph writes it from the targets). Every #include "<module>/..." in
# SOURCE_DIR/<module>/ must name the module itself or one it links, directly or through others;
# each one that does not is reported as "<file>:<line>: ...", and the script ends with an error.
cmake_minimum_required(VERSION 3.25)

foreach(input IN ITEMS SOURCE_DIR GRAPH)
  if(NOT DEFINED ${input})
    message(FATAL_ERROR "check_include_direction: -D${input}=... is missing")
  endif()
endforeach()

# Files are named from the folder above SOURCE_DIR on ("src/text/url.cpp").
cmake_path(ABSOLUTE_PATH SOURCE_DIR NORMALIZE)
string(REGEX REPLACE "/$" "" SOURCE_DIR "${SOURCE_DIR}")
cmake_path(GET SOURCE_DIR PARENT_PATH shown_from)

file(STRINGS ${GRAPH} graph_lines)
set(modules)
foreach(line IN LISTS graph_lines)
  if(NOT line MATCHES "^([a-z_]+):(.*)$")
    message(FATAL_ERROR "check_include_direction: ${GRAPH}: not a module line: ${line}")
  endif()
  set(module ${CMAKE_MATCH_1})
  string(REGEX MATCHALL "[a-z_]+" links_${module} "${CMAKE_MATCH_2}")
  list(APPEND modules ${module})
endforeach()

# What each module may include: itself and everything it reaches through its links.
foreach(module IN LISTS modules)
  set(reached ${module})
  set(pending ${links_${module}})
  while(pending)
    list(POP_FRONT pending next)
    if(NOT next IN_LIST reached)
      list(APPEND reached ${next})
      list(APPEND pending ${links_${next}})
    endif()
  endwhile()
  set(allowed_${module} ${reached})
endforeach()

# Line numbers of `file` whose text matches `pattern`, into `out`.
function(matching_line_numbers file pattern out)
  file(READ ${file} content)
  # Characters that would split or join list elements become harmless ones first, so that one
  # element stands for one line.
  string(REPLACE "\\" "/" content "${content}")
  string(REPLACE ";" "," content "${content}")
  string(REPLACE "[" "(" content "${content}")
  string(REPLACE "]" ")" content "${content}")
  string(REPLACE "\n" ";" lines "${content}")
  set(numbers)
  set(number 0)
  foreach(line IN LISTS lines)
    math(EXPR number "${number} + 1")
    if(line MATCHES "${pattern}")
      list(APPEND numbers ${number})
    endif()
  endforeach()
  set(${out} ${numbers} PARENT_SCOPE)
endfunction()

set(include_pattern "^[ \t]*#[ \t]*include[ \t]*\"([a-z_]+)/([^\"]*)\"")
set(wrong 0)
foreach(module IN LISTS modules)
  set(others ${allowed_${module}})
  list(REMOVE_ITEM others ${module})
  string(REPLACE ";" ", " others "${others}")
  if(others STREQUAL "")
    set(others "no other module")
  endif()
  file(GLOB_RECURSE files ${SOURCE_DIR}/${module}/*.h ${SOURCE_DIR}/${module}/*.cpp)
  list(SORT files)
  foreach(file IN LISTS files)
    # A cheap first pass over the include lines alone; line numbers only for a wrong one.
    file(STRINGS ${file} includes REGEX "${include_pattern}")
    list(REMOVE_DUPLICATES includes)
    foreach(include IN LISTS includes)
      string(REGEX MATCH "${include_pattern}" match "${include}")
      set(target ${CMAKE_MATCH_1})
      set(header "${CMAKE_MATCH_1}/${CMAKE_MATCH_2}")
      if(NOT target IN_LIST modules OR target IN_LIST allowed_${module})
        continue()
      endif()
      string(REPLACE "." "\\." escaped "${header}")
      matching_line_numbers(${file} "^[ \t]*#[ \t]*include[ \t]*\"${escaped}\"" numbers)
      cmake_path(RELATIVE_PATH file BASE_DIRECTORY ${shown_from} OUTPUT_VARIABLE shown)
      foreach(number IN LISTS numbers)
        message("${shown}:${number}: \"${header}\" runs the wrong way: ${module} does not "
                "link ${target} (it reaches ${others})")
        math(EXPR wrong "${wrong} + 1")
      endforeach()
    endforeach()
  endforeach()
endforeach()

if(wrong GREATER 0)
  message(FATAL_ERROR "${wrong} include(s) against the module dependencies")
endif()
