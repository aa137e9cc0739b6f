# ferlux_library(NAME DEPS...): one library per folder, built from every .cc
# in it that is not a test; NAME_test.cc files become one test program each.
function(ferlux_library name)
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cc)
  list(FILTER sources EXCLUDE REGEX "_test\\.cc$")
  add_library(${name} STATIC ${sources})
  target_link_libraries(${name} PUBLIC ${ARGN})
  if(FERLUX_TESTS)
    file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cc)
    foreach(test_source ${tests})
      get_filename_component(test_name ${test_source} NAME_WE)
      ferlux_test(${test_name} ${test_source} ${name})
    endforeach()
  endif()
endfunction()

# ferlux_test(NAME SOURCE LIBS...): a GoogleTest program whose cases CTest
# lists one by one.
function(ferlux_test name source)
  add_executable(${name} ${source})
  target_link_libraries(${name} PRIVATE ${ARGN} ferlux_test_files ferlux_test_packets GTest::gtest GTest::gtest_main
                        GTest::gmock)
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST
                       PROPERTIES ENVIRONMENT "FERLUX_EXE=${CMAKE_BINARY_DIR}/ferlux")
endfunction()
