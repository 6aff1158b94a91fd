# The installed package, run by ctest: installs the build into a prefix under
# WORK_DIR, then builds and runs a C program against it through the CMake
# package and through pkg-config.
cmake_minimum_required(VERSION 3.25)
set(prefix ${WORK_DIR}/prefix)
set(expected "^Error 0x30000000 - .*Cannot locally open driver\\.")
file(REMOVE_RECURSE ${WORK_DIR})

function(run what)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "${what} failed (${status}):\n${out}\n${err}")
  endif()
  set(run_output "${out}" PARENT_SCOPE)
endfunction()

run("install" ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${prefix})

file(GLOB_RECURSE installed RELATIVE ${prefix} LIST_DIRECTORIES false ${prefix}/*)
foreach(pattern "^include/varnex/varnex\\.h$" "^bin/fip-resmgr$" "/libvarnex\\.so$" "/libvarnex\\.so\\.1$"
                "/cmake/varnex/varnexConfig\\.cmake$" "/cmake/varnex/varnexTargets\\.cmake$" "/pkgconfig/varnex\\.pc$")
  set(match ${installed})
  list(FILTER match INCLUDE REGEX "${pattern}")
  if(NOT match)
    message(FATAL_ERROR "nothing installed matches ${pattern}:\n${installed}")
  endif()
endforeach()
set(libraries ${installed})
list(FILTER libraries INCLUDE REGEX "/libvarnex\\.so$")
list(GET libraries 0 library)
get_filename_component(libdir ${prefix}/${library} DIRECTORY)
run("readelf" ${READELF} -d ${prefix}/${library})
if(NOT run_output MATCHES "SONAME\\)?[ \t]+Library soname: \\[libvarnex\\.so\\.1\\]")
  message(FATAL_ERROR "libvarnex has no SONAME libvarnex.so.1:\n${run_output}")
endif()

# Through the CMake package.
run("configure the consumer" ${CMAKE_COMMAND} -S ${CONSUMER_DIR} -B ${WORK_DIR}/cmake-consumer -G ${GENERATOR}
    -DCMAKE_C_COMPILER=${C_COMPILER} "-DCMAKE_C_FLAGS=${C_FLAGS}" "-DCMAKE_EXE_LINKER_FLAGS=${C_FLAGS}"
    -DCMAKE_PREFIX_PATH=${prefix} -DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF)
run("build the consumer" ${CMAKE_COMMAND} --build ${WORK_DIR}/cmake-consumer)
run("run the consumer" ${WORK_DIR}/cmake-consumer/print_error)
if(NOT run_output MATCHES "${expected}")
  message(FATAL_ERROR "the CMake-built consumer printed: ${run_output}")
endif()

# Through pkg-config.
find_program(PKG_CONFIG NAMES pkg-config pkgconf REQUIRED)
run("pkg-config" ${CMAKE_COMMAND} -E env PKG_CONFIG_PATH=${libdir}/pkgconfig PKG_CONFIG_LIBDIR=${libdir}/pkgconfig
    ${PKG_CONFIG} --cflags --libs varnex)
string(STRIP "${run_output}" flags)
separate_arguments(flags UNIX_COMMAND "${flags}")
separate_arguments(extra UNIX_COMMAND "${C_FLAGS}")
run("compile with pkg-config" ${C_COMPILER} ${extra} ${CONSUMER_DIR}/main.c ${flags} -o ${WORK_DIR}/pc-consumer)
run("run the pkg-config consumer" ${CMAKE_COMMAND} -E env LD_LIBRARY_PATH=${libdir} ${WORK_DIR}/pc-consumer)
if(NOT run_output MATCHES "${expected}")
  message(FATAL_ERROR "the pkg-config-built consumer printed: ${run_output}")
endif()
# Linked with the run path that the .pc file's libdir names (as the README
# shows), it runs without LD_LIBRARY_PATH.
run("pkg-config libdir" ${CMAKE_COMMAND} -E env PKG_CONFIG_PATH=${libdir}/pkgconfig PKG_CONFIG_LIBDIR=${libdir}/pkgconfig
    ${PKG_CONFIG} --variable=libdir varnex)
string(STRIP "${run_output}" pc_libdir)
run("compile with the run path" ${C_COMPILER} ${extra} ${CONSUMER_DIR}/main.c ${flags} -Wl,-rpath,${pc_libdir}
    -o ${WORK_DIR}/pc-rpath-consumer)
run("run the consumer with its run path" ${CMAKE_COMMAND} -E env --unset=LD_LIBRARY_PATH ${WORK_DIR}/pc-rpath-consumer)
if(NOT run_output MATCHES "${expected}")
  message(FATAL_ERROR "the consumer with the run path ${pc_libdir} printed: ${run_output}")
endif()
message(STATUS "installed package used through find_package and pkg-config: ${run_output}")
