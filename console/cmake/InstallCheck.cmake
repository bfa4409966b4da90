# Installs the "console" component of a build into a scratch prefix and builds the sample host
# against that copy as a C user would: once with pkg-config and a plain compiler call, once
# with find_package(consolet) in a CMake project of its own. Then runs the checker, a console
# written in the tests, against both builds.
#
#   cmake -DBUILD_DIR=... -DSOURCE_DIR=... -DWORK_DIR=... -DC_COMPILER=... -DPKG_CONFIG=...
#         -DGENERATOR=... [-DMAKE_PROGRAM=...] -DCHECKER=... -DIN_NETNS=... -P InstallCheck.cmake
cmake_minimum_required(VERSION 3.20)

foreach(var BUILD_DIR SOURCE_DIR WORK_DIR C_COMPILER PKG_CONFIG GENERATOR CHECKER IN_NETNS)
  if(NOT DEFINED ${var} OR "${${var}}" STREQUAL "")
    message(FATAL_ERROR "install check: ${var} is not set")
  endif()
endforeach()

# Runs a command; a failure ends the check with the command's output. The output is kept in
# run_output.
function(run what)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "install check: ${what} failed (${rc})\n${out}${err}")
  endif()
  set(run_output "${out}" PARENT_SCOPE)
endfunction()

set(prefix "${WORK_DIR}/prefix")
file(REMOVE_RECURSE "${WORK_DIR}")
file(MAKE_DIRECTORY "${WORK_DIR}")

# ---- the installed files ----

run("cmake --install of the console component"
    "${CMAKE_COMMAND}" --install "${BUILD_DIR}" --component console --prefix "${prefix}")

file(GLOB_RECURSE installed LIST_DIRECTORIES false RELATIVE "${prefix}" "${prefix}/*")
list(SORT installed)
message(STATUS "installed under ${prefix}:")
foreach(file IN LISTS installed)
  message(STATUS "  ${file}")
endforeach()

set(libdir "")
foreach(file IN LISTS installed)
  if(file MATCHES "^(.+)/libconsolet\\.so$")
    set(libdir "${CMAKE_MATCH_1}")
  endif()
endforeach()
if(libdir STREQUAL "")
  message(FATAL_ERROR "install check: no libconsolet.so was installed")
endif()
foreach(wanted
    "include/consolet.h"
    "${libdir}/pkgconfig/consolet.pc"
    "${libdir}/cmake/consolet/consoletConfig.cmake"
    "${libdir}/cmake/consolet/consoletConfigVersion.cmake"
    "${libdir}/cmake/consolet/consoletTargets.cmake")
  if(NOT wanted IN_LIST installed)
    message(FATAL_ERROR "install check: ${wanted} is missing")
  endif()
endforeach()
# The component is the C library alone: nothing of the store, the module or the tool.
foreach(file IN LISTS installed)
  if(file MATCHES "zelvo|pyzvo|^bin/|\\.a$")
    message(FATAL_ERROR "install check: ${file} does not belong to the console component")
  endif()
endforeach()

# ---- the sample host through pkg-config ----

set(ENV{PKG_CONFIG_PATH} "${prefix}/${libdir}/pkgconfig")
run("pkg-config" "${PKG_CONFIG}" --cflags --libs consolet)
string(STRIP "${run_output}" pc_flags)
message(STATUS "pkg-config --cflags --libs consolet: ${pc_flags}")
foreach(wanted "-I${prefix}/" "-L${prefix}/" "-lconsolet")
  string(FIND "${pc_flags}" "${wanted}" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "install check: pkg-config gives no ${wanted}: ${pc_flags}")
  endif()
endforeach()
separate_arguments(pc_flags UNIX_COMMAND "${pc_flags}")
run("compiling the sample host with pkg-config's flags"
    "${C_COMPILER}" -Wall -Wextra "${SOURCE_DIR}/examples/console_host.c" ${pc_flags}
    -o "${WORK_DIR}/host-pkgconfig")

# ---- the sample host through find_package ----

file(WRITE "${WORK_DIR}/project/CMakeLists.txt" "\
cmake_minimum_required(VERSION 3.20)
project(consolet_user C)
find_package(consolet REQUIRED)
add_executable(console_host \"${SOURCE_DIR}/examples/console_host.c\")
target_link_libraries(console_host PRIVATE consolet::consolet)
")
set(generator_args -G "${GENERATOR}")
if(DEFINED MAKE_PROGRAM AND NOT MAKE_PROGRAM STREQUAL "")
  list(APPEND generator_args "-DCMAKE_MAKE_PROGRAM=${MAKE_PROGRAM}")
endif()
run("configuring a project that uses find_package(consolet)"
    "${CMAKE_COMMAND}" -S "${WORK_DIR}/project" -B "${WORK_DIR}/project-build" ${generator_args}
    "-DCMAKE_C_COMPILER=${C_COMPILER}" "-DCMAKE_PREFIX_PATH=${prefix}"
    -DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF -DCMAKE_FIND_USE_SYSTEM_PACKAGE_REGISTRY=OFF)
file(STRINGS "${WORK_DIR}/project-build/CMakeCache.txt" found REGEX "^consolet_DIR:")
string(FIND "${found}" "=${prefix}/" at)
if(at EQUAL -1)
  message(FATAL_ERROR "install check: find_package(consolet) did not find ${prefix}: ${found}")
endif()
run("building that project" "${CMAKE_COMMAND}" --build "${WORK_DIR}/project-build")

# ---- both builds against a console ----

run("the installed sample hosts against a console"
    "${CMAKE_COMMAND}" -E env
    "CONSOLET_INSTALL_PREFIX=${prefix}"
    "CONSOLET_INSTALLED_LIBDIR=${prefix}/${libdir}"
    "CONSOLET_INSTALLED_HOSTS=${WORK_DIR}/host-pkgconfig:${WORK_DIR}/project-build/console_host"
    "${IN_NETNS}" "${CHECKER}")
message(STATUS "${run_output}")
