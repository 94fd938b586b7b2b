# The include-direction check on small made-up trees: a tree whose includes follow the links
# passes, and each wrong-way include fails it, named by file and line.
#
#   cmake -DCHECK=<check_include_direction.cmake> -DWORK_DIR=<scratch folder> -P <this file>
cmake_minimum_required(VERSION 3.25)

set(failures 0)

# Writes the tree `name` below WORK_DIR: `graph` as its module graph and each "path|line|line..."
# of the remaining arguments as a file below its src/.
function(write_tree name graph)
  set(root ${WORK_DIR}/${name})
  file(REMOVE_RECURSE ${root})
  file(WRITE ${root}/graph.txt "${graph}")
  foreach(entry IN LISTS ARGN)
    string(REPLACE "|" ";" parts "${entry}")
    list(POP_FRONT parts path)
    list(JOIN parts "\n" text)
    file(WRITE ${root}/src/${path} "${text}\n")
  endforeach()
endfunction()

# Runs the check on tree `name`; `want_failure` and the regular expressions its output must match.
function(expect name want_failure)
  execute_process(
    COMMAND ${CMAKE_COMMAND} -DSOURCE_DIR=${WORK_DIR}/${name}/src
            -DGRAPH=${WORK_DIR}/${name}/graph.txt -P ${CHECK}
    RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE output)
  set(problems)
  if(want_failure AND result EQUAL 0)
    list(APPEND problems "the check passed")
  elseif(NOT want_failure AND NOT result EQUAL 0)
    list(APPEND problems "the check failed")
  endif()
  foreach(pattern IN LISTS ARGN)
    if(NOT output MATCHES "${pattern}")
      list(APPEND problems "no match for: ${pattern}")
    endif()
  endforeach()
  if(problems)
    message("FAILED ${name}: ${problems}\n--- output:\n${output}---")
    math(EXPR count "${failures} + 1")
    set(failures ${count} PARENT_SCOPE)
  else()
    message("ok ${name}")
  endif()
endfunction()

set(graph "common: \ntext: common\nplatform: text\nlogging: platform text\nmain: logging\n")
# Includes of the module itself, of a direct link, of a link's link, of system headers and of a
# folder that is no module.
set(good_files
    "common/error.h|#pragma once"
    "text/ascii.h|#pragma once|#include \"common/error.h\""
    "platform/process.h|#pragma once|#include <string>|#include \"text/ascii.h\""
    "platform/process.cpp|#include \"platform/process.h\"|#include \"common/error.h\""
    "logging/log.cpp|  #  include \"common/error.h\"|#include \"platform/process.h\""
    "main/main.cpp|#include \"logging/log.h\"|#include \"text/ascii.h\"|#include \"gtest/x.h\"")

write_tree(follows_links "${graph}" ${good_files})
expect(follows_links FALSE)

# Wrong ways: down the chain to a module's user, to a module only a user links, and a repeat.
write_tree(wrong_ways "${graph}" ${good_files}
           "text/quote.cpp|// Quoting.||#include \"text/ascii.h\"|#include \"platform/process.h\""
           "platform/bad.h|#pragma once|#include \"main/startup.h\"|#include \"main/startup.h\""
           "logging/log.h|#pragma once|#include <vector>|#include \"main/program.h\"")
expect(wrong_ways TRUE
       "src/text/quote.cpp:4: \"platform/process.h\" runs the wrong way: text does not link platform"
       "src/platform/bad.h:2: \"main/startup.h\" runs the wrong way: platform does not link main"
       "src/platform/bad.h:3: \"main/startup.h\""
       "src/logging/log.h:3: \"main/program.h\" runs the wrong way: logging does not link main"
       "4 include\\(s\\) against the module dependencies")

# The check reads the links it is given: the same wrong-way file passes once the link is there.
string(REPLACE "text: common\n" "text: common platform\n" graph_with_link "${graph}")
write_tree(linked_now "${graph_with_link}" ${good_files}
           "text/quote.cpp|#include \"platform/process.h\"")
expect(linked_now FALSE)

if(failures GREATER 0)
  message(FATAL_ERROR "${failures} case(s) failed")
endif()
