# lb_headers(TARGET PATH...): TARGET's headers become reachable as "NAME/x.hpp"
# (a directory PATH) or "NAME" (a file PATH), NAME being PATH's last part,
# through an include directory of TARGET's own that holds only links to them.
# A target thus finds the headers of itself and of what it links, and no
# others: an include that runs against the layers does not build.
function(lb_headers target)
  set(root ${CMAKE_BINARY_DIR}/include/${target})
  file(MAKE_DIRECTORY ${root})
  foreach(path ${ARGN})
    get_filename_component(name ${path} NAME)
    file(CREATE_LINK ${path} ${root}/${name} SYMBOLIC)
  endforeach()
  get_target_property(type ${target} TYPE)
  if(type STREQUAL "INTERFACE_LIBRARY")
    target_include_directories(${target} INTERFACE ${root})
  else()
    target_include_directories(${target} PUBLIC ${root})
  endif()
endfunction()

# lb_library(NAME DEPS...): a static library of the .cpp files in the current
# directory, whose headers are included as "<directory>/x.hpp", linked against
# DEPS: the components whose headers it may include.
function(lb_library name)
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  add_library(${name} STATIC ${sources})
  lb_headers(${name} ${CMAKE_CURRENT_SOURCE_DIR})
  target_link_libraries(${name} PUBLIC ${ARGN})
endfunction()

# lb_test(NAME SOURCES... LIBS libs...): a GoogleTest binary registered with CTest.
function(lb_test name)
  cmake_parse_arguments(T "" "" "LIBS" ${ARGN})
  add_executable(${name} ${T_UNPARSED_ARGUMENTS})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/tests)
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300)
endfunction()
