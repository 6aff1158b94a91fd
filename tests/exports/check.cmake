# The library's exports, run by ctest:
#   cmake -DNM=<nm> -DLIBRARY=<libvarnex.so> -DLIST=<lib/varnex.map>
#         -DHEADER=<lib/varnex.h> -P check.cmake
# The dynamic symbols that the library defines are exactly the names of the
# global part of its version script: every listed name exported, nothing else,
# and no C++ symbol among them. Every function and data object that the public
# header declares is listed, or a program could not link what it was given.
cmake_minimum_required(VERSION 3.25)

file(READ ${LIST} script)
string(REGEX REPLACE "/\\*([^*]|\\*+[^*/])*\\*+/" "" script "${script}")  # comments
if(NOT script MATCHES "global:(.*)local:[ \t\n]*\\*[ \t\n]*;")
  message(FATAL_ERROR "${LIST}: no \"global:\" list followed by \"local: *;\"")
endif()
string(REGEX MATCHALL "[^; \t\n]+" listed "${CMAKE_MATCH_1}")
foreach(name IN LISTS listed)
  if(NOT name MATCHES "^[A-Za-z_][A-Za-z0-9_]*$")
    message(FATAL_ERROR "${LIST}: \"${name}\" is not a plain C name; a pattern would export names nobody listed")
  endif()
endforeach()
set(unique ${listed})
list(REMOVE_DUPLICATES unique)
list(LENGTH listed n_listed)
list(LENGTH unique n_unique)
if(NOT n_listed EQUAL n_unique)
  message(FATAL_ERROR "${LIST} names a symbol twice")
endif()

execute_process(COMMAND ${NM} -D --defined-only ${LIBRARY}
                RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "${NM} -D ${LIBRARY} failed: ${err}")
endif()
# "address type name" lines; a symbol version, if any, follows the name.
string(REGEX MATCHALL "[^\n]+" lines "${out}")
set(exported)
foreach(line IN LISTS lines)
  if(line MATCHES "^[0-9a-fA-F]* *[A-Za-z] ([^ @]+)")
    list(APPEND exported ${CMAKE_MATCH_1})
  endif()
endforeach()

if(NOT listed OR NOT exported)
  message(FATAL_ERROR "nothing to compare: ${n_listed} names listed in ${LIST}, none exported by ${LIBRARY}?\n${out}")
endif()

# Declarations of the public header: a line that begins with a type and
# names a function, or an extern data object.
file(READ ${HEADER} header)
string(REGEX REPLACE "/\\*([^*]|\\*+[^*/])*\\*+/" "" header "${header}")
string(REGEX MATCHALL "\n[A-Za-z_][A-Za-z0-9_ ]*[ *]+[A-Za-z_][A-Za-z0-9_]*\\(" functions "${header}")
string(REGEX MATCHALL "\nextern [A-Za-z_][A-Za-z0-9_ ]*[ *]+[A-Za-z_][A-Za-z0-9_]*" objects "${header}")
set(declared)
foreach(declaration IN LISTS functions objects)
  if(NOT declaration MATCHES "([A-Za-z_][A-Za-z0-9_]*)\\(?$")
    message(FATAL_ERROR "${HEADER}: no name in \"${declaration}\"")
  endif()
  list(APPEND declared ${CMAKE_MATCH_1})
endforeach()
if(NOT declared)
  message(FATAL_ERROR "${HEADER}: no declaration found")
endif()
set(unlisted ${declared})
list(REMOVE_ITEM unlisted ${listed})

set(found_unlisted "declared in ${HEADER} but not listed in ${LIST}")
set(found_missing "listed in ${LIST} but not exported")
set(found_extra "exported but not listed in ${LIST}")
set(found_cxx "C++ symbols exported")
set(missing ${listed})
list(REMOVE_ITEM missing ${exported})
set(extra ${exported})
list(REMOVE_ITEM extra ${listed})
set(cxx ${exported})
list(FILTER cxx INCLUDE REGEX "^_Z")

set(failures)
foreach(found unlisted missing extra cxx)
  if(${found})
    list(JOIN ${found} " " names)
    list(APPEND failures "${found_${found}}: ${names}")
  endif()
endforeach()
if(failures)
  list(JOIN failures "\n" text)
  message(FATAL_ERROR "${text}")
endif()
list(LENGTH declared n_declared)
message(STATUS "${LIBRARY}: exactly the ${n_listed} names of ${LIST} exported, the ${n_declared} of ${HEADER} among them")
