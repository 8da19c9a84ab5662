# Test support shared by the stand-in message packages (not a package itself).
#
# add_md5_test(): builds the package's test/md5_test.cpp as a gtest against its generated
# headers, with md5_case.h from this folder on the include path.
set(_msg_test_support_dir ${CMAKE_CURRENT_LIST_DIR})

function(add_md5_test)
  find_package(roscpp REQUIRED)
  set(target ${PROJECT_NAME}_md5_test)
  catkin_add_gtest(${target} test/md5_test.cpp)
  if(TARGET ${target})
    target_include_directories(${target} PRIVATE
      ${CATKIN_DEVEL_PREFIX}/include ${roscpp_INCLUDE_DIRS} ${catkin_INCLUDE_DIRS} ${_msg_test_support_dir})
    target_compile_options(${target} PRIVATE -Wall -Wextra)
    target_link_libraries(${target} ${roscpp_LIBRARIES} gtest_main)
    add_dependencies(${target} ${PROJECT_NAME}_generate_messages_cpp)
  endif()
endfunction()
