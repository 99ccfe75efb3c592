# Test helpers shared by every tests/ folder.

# Discovery writes its properties out unquoted, so a list of labels given there loses
# all but the first. Further labels are set on the discovered tests afterwards.
function(kova_label_discovered_tests name first)
  if(ARGN)
    set(_extra ${CMAKE_CURRENT_BINARY_DIR}/${name}_labels.cmake)
    file(WRITE ${_extra} "if(DEFINED ${name}_TESTS)\n  set_tests_properties(\${${name}_TESTS} PROPERTIES LABELS \"${first};${ARGN}\")\nendif()\n")
    set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${_extra})
  endif()
endfunction()

# Unit test: one GoogleTest program, its cases discovered by CTest, label "unit".
#   kova_add_unit_test(NAME name SOURCES ... [LABELS ...] [LIBS ...])
function(kova_add_unit_test)
  cmake_parse_arguments(T "" "NAME" "SOURCES;LABELS;LIBS" ${ARGN})
  add_executable(${T_NAME} ${T_SOURCES})
  target_link_libraries(${T_NAME} PRIVATE kova_internal kova_test_support GTest::gtest GTest::gtest_main ${T_LIBS})
  gtest_discover_tests(${T_NAME} PROPERTIES LABELS unit DISCOVERY_TIMEOUT 60)
  kova_label_discovered_tests(${T_NAME} unit ${T_LABELS})
endfunction()

# Integration test: runs in its own network namespace through tests/netns-run, so that
# instances on the fixed ports 2301 and 2381 never meet. Without the right to unshare,
# the test runs in the host namespace, one at a time.
#   kova_add_integration_test(NAME name COMMAND cmd... [LABELS ...] [TIMEOUT s])
function(kova_add_integration_test)
  cmake_parse_arguments(T "" "NAME;TIMEOUT" "COMMAND;LABELS" ${ARGN})
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  add_test(NAME ${T_NAME} COMMAND ${KOVA_NETNS_RUN} ${T_COMMAND})
  set(_props LABELS "integration;${T_LABELS}" TIMEOUT ${T_TIMEOUT})
  if(NOT KOVA_CAN_UNSHARE)
    list(APPEND _props RUN_SERIAL TRUE)
  endif()
  set_tests_properties(${T_NAME} PROPERTIES ${_props})
endfunction()

# A GoogleTest program whose cases each run inside their own network namespace.
#   kova_add_integration_gtest(NAME name SOURCES ... [LABELS ...] [LIBS ...])
function(kova_add_integration_gtest)
  cmake_parse_arguments(T "" "NAME;TIMEOUT" "SOURCES;LABELS;LIBS" ${ARGN})
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  add_executable(${T_NAME} ${T_SOURCES})
  target_link_libraries(${T_NAME} PRIVATE kova_internal kova_test_support GTest::gtest GTest::gtest_main ${T_LIBS})
  set(_props LABELS integration TIMEOUT ${T_TIMEOUT})
  if(NOT KOVA_CAN_UNSHARE)
    list(APPEND _props RUN_SERIAL TRUE)
  endif()
  set_target_properties(${T_NAME} PROPERTIES CROSSCOMPILING_EMULATOR ${KOVA_NETNS_RUN})
  gtest_discover_tests(${T_NAME} TEST_PREFIX "${T_NAME}." PROPERTIES ${_props} DISCOVERY_TIMEOUT 60)
  kova_label_discovered_tests(${T_NAME} integration ${T_LABELS})
endfunction()

# A test folder: every <stem>_test.cpp is one test program named <prefix>_<stem>.
# Files named *_concurrency_test.cpp also get the label "concurrency" (run under
# ThreadSanitizer by scripts/test --tsan). Any *.cmake file in the folder is included
# afterwards, for programs that need more than one source or extra settings.
#   kova_add_test_folder(PREFIX prefix [INTEGRATION])
function(kova_add_test_folder)
  cmake_parse_arguments(T "INTEGRATION" "PREFIX" "" ${ARGN})
  file(GLOB _tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
  foreach(src IN LISTS _tests)
    get_filename_component(stem ${src} NAME_WE)
    set(_labels "")
    if(stem MATCHES "_concurrency_test$")
      set(_labels concurrency)
    endif()
    if(T_INTEGRATION)
      kova_add_integration_gtest(NAME ${T_PREFIX}_${stem} SOURCES ${src} LABELS ${_labels})
    else()
      kova_add_unit_test(NAME ${T_PREFIX}_${stem} SOURCES ${src} LABELS ${_labels})
    endif()
  endforeach()
  file(GLOB _extras CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cmake)
  foreach(extra IN LISTS _extras)
    include(${extra})
  endforeach()
endfunction()
