# Includes are written from the top of the tree ("rules/rule.h"), but no
# target sees the whole tree: each folder (a room) is reached through an
# include root of its own under the build directory, which holds only a link
# to that folder. A library publishes its room's root to whoever links it, so
# a file can include its own room and the rooms below it that its library
# links, and an include from a lower room to a higher one does not compile.
# scripts/check_layering.sh checks the same order without a build.

# ferlux_room_include(TARGET ROOM [PUBLIC|PRIVATE]): TARGET sees ROOM (a
# folder at the top of the tree).
function(ferlux_room_include target room scope)
  set(root ${CMAKE_BINARY_DIR}/rooms/${room})
  if(NOT EXISTS ${root}/${room})
    file(MAKE_DIRECTORY ${root})
    file(CREATE_LINK ${CMAKE_SOURCE_DIR}/${room} ${root}/${room} SYMBOLIC)
  endif()
  target_include_directories(${target} ${scope} ${root})
endfunction()

# ferlux_library(NAME DEPS...): one library per folder, built from every .cc
# in it that is not a test; NAME_test.cc files become one test program each.
function(ferlux_library name)
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cc)
  list(FILTER sources EXCLUDE REGEX "_test\\.cc$")
  add_library(${name} STATIC ${sources})
  get_filename_component(room ${CMAKE_CURRENT_SOURCE_DIR} NAME)
  ferlux_room_include(${name} ${room} PUBLIC)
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
