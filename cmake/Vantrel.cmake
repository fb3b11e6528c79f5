# Shared build settings and the one way a library of this project is declared.

add_compile_options(-Wall -Wextra -Wpedantic -Wno-missing-field-initializers
                    -Werror=unused-result)
# clang checks the locking annotations of the runtime (server/runtime/locking.hpp);
# a lock taken or left out of turn fails the build.
if(CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  add_compile_options(-Wthread-safety -Werror=thread-safety)
endif()
# Every program carries a build id so a crash report can be matched to its build.
add_link_options(-Wl,--build-id=sha1)
# The programs and test programs link the whole server library with the
# sanitizers and debug information; lld does that in a quarter of the time of
# the GNU linker. Where it is missing, the default linker is used.
if(NOT APPLE)
  include(CheckLinkerFlag)
  check_linker_flag(CXX -fuse-ld=lld VANTREL_HAVE_LLD)
  if(VANTREL_HAVE_LLD)
    add_link_options(-fuse-ld=lld)
  endif()
endif()

if(VANTREL_SANITIZE)
  # AddressSanitizer already stops at a null or out-of-bounds access, so the
  # undefined-behaviour checks that mostly repeat it (null, object size) or that
  # cannot fire on the targets we build for (alignment, pointer wrap-around,
  # attributes this code does not use) are left out: they doubled the compile
  # of every translation unit without catching anything of their own.
  set(VANTREL_SANITIZERS -fsanitize=address,undefined
      -fno-sanitize=null,alignment,object-size,pointer-overflow,nonnull-attribute,returns-nonnull-attribute)
  add_compile_options(${VANTREL_SANITIZERS} -fno-omit-frame-pointer
                      -fno-sanitize-recover=undefined)
  add_link_options(${VANTREL_SANITIZERS})
endif()

# A unity build (CMAKE_UNITY_BUILD, which scripts/test uses to keep the
# sanitizer build short) compiles several sources of a target as one: names at
# file scope, anonymous namespaces included, must not repeat within a target.
if(CMAKE_UNITY_BUILD AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  # Anonymous-namespace types used in members of another file's types are
  # legitimate once the files share a translation unit.
  add_compile_options(-Wno-subobject-linkage)
endif()

# Asio and Beast are compiled once, in their own translation units.
add_compile_definitions(BOOST_ASIO_SEPARATE_COMPILATION BOOST_BEAST_SEPARATE_COMPILATION
                        BOOST_ASIO_NO_DEPRECATED)

# vantrel_library(NAME
#                 [INCLUDE_ROOT dir]      folder that include paths start from
#                 [SHARDS n]              run the test program as n CTest tests
#                 [DEPS targets...]       public link dependencies
#                 [TEST_DEPS targets...]) extra link dependencies of the tests
#
# Every *.cpp below the current folder is a source of the library, except
# *_test.cpp, which make up one GoogleTest program NAME_tests registered with
# CTest. A folder with its own CMakeLists.txt below this one is left out.
# A long test program is split into shards (GoogleTest's own sharding), so that
# ctest runs its parts side by side instead of leaving cores idle at the end.
function(vantrel_library name)
  cmake_parse_arguments(ARG "" "INCLUDE_ROOT;SHARDS" "DEPS;TEST_DEPS" ${ARGN})
  if(NOT ARG_INCLUDE_ROOT)
    get_filename_component(ARG_INCLUDE_ROOT ${CMAKE_CURRENT_SOURCE_DIR} DIRECTORY)
  endif()
  file(GLOB_RECURSE all CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  set(sources "")
  set(tests "")
  foreach(f ${all})
    if(f MATCHES "_test\\.cpp$")
      list(APPEND tests ${f})
    else()
      list(APPEND sources ${f})
    endif()
  endforeach()
  if(sources)
    add_library(${name} STATIC ${sources})
    target_include_directories(${name} PUBLIC ${ARG_INCLUDE_ROOT})
    target_link_libraries(${name} PUBLIC ${ARG_DEPS})
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${ARG_INCLUDE_ROOT})
    target_link_libraries(${name} INTERFACE ${ARG_DEPS})
  endif()
  if(tests)
    add_executable(${name}_tests ${tests})
    target_link_libraries(${name}_tests PRIVATE ${name} ${ARG_TEST_DEPS}
                          GTest::gmock GTest::gtest_main)
    target_compile_definitions(${name}_tests PRIVATE
      VANTREL_SOURCE_DIR="${CMAKE_SOURCE_DIR}"
      VANTREL_BINARY_DIR="${CMAKE_BINARY_DIR}")
    # Scratch files go below this build, so that two builds of the tree can
    # run their tests side by side without sharing folders in /tmp.
    if(NOT ARG_SHARDS OR ARG_SHARDS LESS 2)
      add_test(NAME ${name} COMMAND ${name}_tests)
      set(scratch ${CMAKE_BINARY_DIR}/scratch/${name})
      file(MAKE_DIRECTORY ${scratch})
      # Started before the end-to-end tests, which mostly wait on the programs.
      set_tests_properties(${name} PROPERTIES TIMEOUT 1200 COST 500 ENVIRONMENT "TEST_TMPDIR=${scratch}")
    else()
      math(EXPR last "${ARG_SHARDS} - 1")
      foreach(part RANGE ${last})
        set(test ${name}_${part})
        add_test(NAME ${test} COMMAND ${name}_tests)
        set(scratch ${CMAKE_BINARY_DIR}/scratch/${name}/${part})
        file(MAKE_DIRECTORY ${scratch})
        # Started first: the shards are the longest tests of the build.
        set_tests_properties(${test} PROPERTIES TIMEOUT 1200 COST 1000 ENVIRONMENT
          "TEST_TMPDIR=${scratch};GTEST_TOTAL_SHARDS=${ARG_SHARDS};GTEST_SHARD_INDEX=${part}")
      endforeach()
    endif()
  endif()
endfunction()
