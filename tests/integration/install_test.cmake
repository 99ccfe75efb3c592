# The install as a host's developer meets it: the library installed into a fresh prefix
# (and the tree moved), then the README's host example built against it twice, through
# pkg-config and through find_package(TnxKOVA). Included by the folder, it registers the test; run with
# -P, it is the test.
if(NOT CMAKE_SCRIPT_MODE_FILE)
  add_test(NAME integration_install_builds_the_readme_host
    COMMAND ${CMAKE_COMMAND}
      -DKOVA_BUILD_DIR=${CMAKE_BINARY_DIR}
      -DKOVA_SOURCE_DIR=${CMAKE_SOURCE_DIR}
      -DKOVA_WORK_DIR=${CMAKE_CURRENT_BINARY_DIR}/install_test
      -DKOVA_C_COMPILER=${CMAKE_C_COMPILER}
      "-DKOVA_GENERATOR=${CMAKE_GENERATOR}"
      -P ${CMAKE_CURRENT_LIST_FILE})
  set_tests_properties(integration_install_builds_the_readme_host PROPERTIES LABELS integration TIMEOUT 300)
else()
  function(fail)
    string(JOIN "" text ${ARGN})
    message(FATAL_ERROR "${text}")
  endfunction()

  # Runs a command; a failure ends the test with its output.
  function(run)
    execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
    if(NOT rc EQUAL 0)
      string(JOIN " " cmd ${ARGN})
      fail("failed (${rc}): ${cmd}\n${out}${err}")
    endif()
    set(run_output "${out}" PARENT_SCOPE)
  endfunction()

  # True path of a file or directory, which must lie inside the prefix.
  function(expect_inside_prefix what path)
    file(REAL_PATH "${path}" real)
    string(FIND "${real}/" "${prefix_real}/" at)
    if(NOT at EQUAL 0)
      fail("${what} is ${path} (${real}), outside the install prefix ${prefix_real}")
    endif()
  endfunction()

  # The library the dynamic loader would bind the program to must be the installed one.
  function(expect_binds_installed_library program)
    run(ldd ${program})
    if(NOT run_output MATCHES "libTnxKOVA\\.so\\.5 => ([^ \n]+)")
      fail("${program} does not bind libTnxKOVA.so.5:\n${run_output}")
    endif()
    expect_inside_prefix("the library ${program} binds" "${CMAKE_MATCH_1}")
  endfunction()

  set(work ${KOVA_WORK_DIR})
  set(prefix ${work}/prefix)
  file(REMOVE_RECURSE ${work})
  file(MAKE_DIRECTORY ${prefix} ${work}/src ${work}/pkg-config ${work}/root ${work}/registry)
  # Nothing here runs the library, but nothing may reach the machine's own places either.
  set(ENV{TNXKOVA_SYSTEM_ROOT} ${work}/root)
  set(ENV{TNXKOVA_REGISTRY_DIR} ${work}/registry)
  file(REAL_PATH ${prefix} prefix_real)

  # Installed under one name and used under another: nothing may point back at the
  # configure-time prefix or at the place of the install.
  run(${CMAKE_COMMAND} --install ${KOVA_BUILD_DIR} --prefix ${work}/installed)
  file(REMOVE_RECURSE ${prefix})
  file(RENAME ${work}/installed ${prefix})

  # The first C block of the README's section on hosts.
  file(READ ${KOVA_SOURCE_DIR}/README.md readme)
  string(FIND "${readme}" "## Using the library from a host" at)
  if(at LESS 0)
    fail("README.md has no section \"Using the library from a host\"")
  endif()
  string(SUBSTRING "${readme}" ${at} -1 section)
  string(FIND "${section}" "```c\n" begin)
  if(begin LESS 0)
    fail("the README's host section has no C example")
  endif()
  math(EXPR begin "${begin} + 5")
  string(SUBSTRING "${section}" ${begin} -1 section)
  string(FIND "${section}" "\n```" end)
  string(SUBSTRING "${section}" 0 ${end} example)
  file(WRITE ${work}/src/host.c "${example}\n")

  # pkg-config, seeing nothing but the installed file.
  file(GLOB_RECURSE pc_files ${prefix}/tnxkova.pc)
  list(LENGTH pc_files pc_count)
  if(NOT pc_count EQUAL 1)
    fail("expected one installed tnxkova.pc, found: ${pc_files}")
  endif()
  get_filename_component(pc_dir ${pc_files} DIRECTORY)
  set(ENV{PKG_CONFIG_LIBDIR} ${pc_dir})
  set(ENV{PKG_CONFIG_PATH} "")
  run(pkg-config --cflags --libs tnxkova)
  string(STRIP "${run_output}" pc_flags)
  separate_arguments(pc_flags UNIX_COMMAND "${pc_flags}")
  set(seen_include FALSE)
  set(seen_libdir FALSE)
  foreach(flag IN LISTS pc_flags)
    if(flag MATCHES "^-I(.+)")
      expect_inside_prefix("pkg-config's ${flag}" "${CMAKE_MATCH_1}")
      if(NOT EXISTS ${CMAKE_MATCH_1}/tnxkova/lifecycle.h)
        fail("pkg-config's ${flag} holds no tnxkova/lifecycle.h")
      endif()
      set(seen_include TRUE)
    elseif(flag MATCHES "^-L(.+)")
      expect_inside_prefix("pkg-config's ${flag}" "${CMAKE_MATCH_1}")
      set(seen_libdir TRUE)
      set(libdir ${CMAKE_MATCH_1})
    endif()
  endforeach()
  if(NOT seen_include OR NOT seen_libdir)
    fail("pkg-config names no include and library directory: ${pc_flags}")
  endif()
  run(${KOVA_C_COMPILER} -Wall -Wextra -Werror -o ${work}/pkg-config/host ${work}/src/host.c ${pc_flags})
  set(ENV{LD_LIBRARY_PATH} ${libdir})
  expect_binds_installed_library(${work}/pkg-config/host)
  unset(ENV{LD_LIBRARY_PATH})

  # find_package, as a CMake project of the host would.
  file(WRITE ${work}/src/CMakeLists.txt [=[
cmake_minimum_required(VERSION 3.25)
project(readme_host C)
find_package(TnxKOVA REQUIRED)
add_executable(host host.c)
target_compile_options(host PRIVATE -Wall -Wextra -Werror)
target_link_libraries(host PRIVATE TnxKOVA::TnxKOVA)
]=])
  run(${CMAKE_COMMAND} -S ${work}/src -B ${work}/find_package -G ${KOVA_GENERATOR}
      -DCMAKE_C_COMPILER=${KOVA_C_COMPILER} -DCMAKE_PREFIX_PATH=${prefix}
      -DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF)
  file(STRINGS ${work}/find_package/CMakeCache.txt found REGEX "^TnxKOVA_DIR:")
  string(REGEX REPLACE "^[^=]*=" "" found "${found}")
  expect_inside_prefix("find_package's TnxKOVA_DIR" "${found}")
  run(${CMAKE_COMMAND} --build ${work}/find_package)
  expect_binds_installed_library(${work}/find_package/host)

  file(REMOVE_RECURSE ${work})
endif()
