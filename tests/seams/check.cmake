# The seams of the build, run by ctest: cmake -DSETTINGS=<settings.cmake> -P check.cmake
#  1. each compile case of tests/CMakeLists.txt: a header of another layer is
#     not found with the target's include roots; the target's own headers are;
#  2. no unit of lib/, driver/ or proto/ names a sim/ header, not even by a
#     relative path that include roots cannot hold back;
#  3. the core library does not know the gateway: no unit of lib/ outside
#     lib/opcua/ names a header of the gateway or of the OPC UA stack;
#  4. neither the driver nor the library links sim/: not in their link
#     closures, and no sim:: code in the driver-only program or the library
#     (the host's fip-resmgr, which has it, is the control);
#  5. the driver's usleep is the platform's precise one: both driver programs
#     define it, so their calls do not reach the C library's.
cmake_minimum_required(VERSION 3.25)
include(${SETTINGS})

set(failures)
macro(fail text)
  list(APPEND failures "${text}")
endmacro()

foreach(entry IN LISTS SEAM_CASES)
  string(REPLACE "|" ";" fields "${entry}")
  list(GET fields 0 probe)
  list(GET fields 1 header)
  list(GET fields 2 expect)
  execute_process(COMMAND ${CMAKE_COMMAND} --build ${BUILD_DIR} --target ${probe}
                  RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE out)
  string(REPLACE "." "\\." header_pattern "${header}")
  if(expect STREQUAL "compiles")
    if(NOT status EQUAL 0)
      fail("${probe}: #include \"${header}\" should compile:\n${out}")
    endif()
  elseif(status EQUAL 0)
    fail("${probe}: #include \"${header}\" compiled; that header must be out of reach")
  elseif(NOT out MATCHES "${header_pattern}[:']*( file)? (No such file or directory|not found)")
    fail("${probe}: the compile failed, but not for want of ${header}:\n${out}")
  else()
    message(STATUS "${probe}: ${header} out of reach")
  endif()
endforeach()

# Fails for each C or C++ file of the list that includes a header through a
# directory that dirs names (a regular expression), by whatever path.
macro(forbid_includes files dirs what)
  foreach(unit IN LISTS ${files})
    if(NOT unit MATCHES "\\.(c|cpp|h)$")
      continue()
    endif()
    file(STRINGS ${unit} lines REGEX "^[ \t]*#[ \t]*include[ \t]*[<\"]([^>\"]*/)?(${dirs})/")
    if(lines)
      fail("${unit} includes ${what}: ${lines}")
    endif()
  endforeach()
endmacro()
file(GLOB_RECURSE units ${SOURCE_DIR}/lib/* ${SOURCE_DIR}/driver/* ${SOURCE_DIR}/proto/*)
forbid_includes(units "sim" "a sim/ header")
file(GLOB_RECURSE core_units ${SOURCE_DIR}/lib/*)
list(FILTER core_units EXCLUDE REGEX "/lib/opcua/")
forbid_includes(core_units "opcua|open62541" "a header of the gateway, and is a unit of the core library")

foreach(target fipdrv fipdrv_main varnex varnex_internal)
  if("fipsim" IN_LIST LINKS_${target} OR "fipsim_probe" IN_LIST LINKS_${target})
    string(REPLACE ";" " " links "${LINKS_${target}}")
    fail("${target} links the simulated board: ${links}")
  endif()
endforeach()
if(NOT "fipplatform_server" IN_LIST LINKS_fipdrv)
  string(REPLACE ";" " " links "${LINKS_fipdrv}")
  fail("the driver's link closure misses the platform: ${links}")
endif()

function(sim_symbols out file)
  execute_process(COMMAND ${NM} -C --defined-only ${file} RESULT_VARIABLE status OUTPUT_VARIABLE symbols)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "${NM} ${file} failed")
  endif()
  string(REGEX MATCHALL "[^\n]*sim::[^\n]*" found "${symbols}")
  set(${out} "${found}" PARENT_SCOPE)
endfunction()
sim_symbols(found ${DRIVER_ONLY})
if(found)
  fail("the driver-only program holds sim/ code: ${found}")
endif()
sim_symbols(found ${LIBRARY})
if(found)
  fail("the library holds sim/ code: ${found}")
endif()
sim_symbols(found ${HOST_DRIVER})
if(NOT found)
  fail("no sim:: symbol seen in the host's fip-resmgr: the symbol check sees nothing")
endif()

foreach(program ${DRIVER_ONLY} ${HOST_DRIVER})
  execute_process(COMMAND ${NM} --defined-only ${program} RESULT_VARIABLE status OUTPUT_VARIABLE symbols)
  if(NOT status EQUAL 0 OR NOT symbols MATCHES "\n[0-9a-f]+ T usleep\n")
    fail("${program} does not define usleep: the driver's pauses would be the C library's")
  endif()
endforeach()

if(failures)
  list(JOIN failures "\n" text)
  message(FATAL_ERROR "${text}")
endif()
