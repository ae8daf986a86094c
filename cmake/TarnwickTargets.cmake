# Helpers shared by every folder: one static library per source folder, the warning set of our own code.

# Our warning set; with TARNWICK_WERROR (CI and developers) every warning fails the build.
function(tw_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor
                                           -Wno-missing-field-initializers)
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_GREATER_EQUAL 12
     AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
    # GCC 12 at -O3 sees overlapping copies inside std::string's own inlined code wherever a short string
    # is built or appended (GCC bug 105329, fixed in GCC 13), and writes past the end of a std::vector that
    # push_back has just grown: false -Wrestrict and -Wstringop-overflow reports in the standard library's
    # own code that new code keeps meeting. Other compilers and versions keep both warnings.
    target_compile_options(${target} PRIVATE -Wno-restrict -Wno-stringop-overflow)
  endif()
  if(TARNWICK_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
endfunction()

# tw_library(NAME SOURCES... [DEPS target...]): a static library whose public include root is src/.
function(tw_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(${name} PUBLIC ${ARG_DEPS} PRIVATE ${ARG_PRIVATE_DEPS})
  tw_warnings(${name})
endfunction()

# The CTest label of the tests registered in the calling folder: lab under tests/unit/lab, else unit,
# cli or e2e after the folder under tests/ (`ctest -L unit` is the quick loop).
function(tw_test_folder_label out)
  file(RELATIVE_PATH folder ${PROJECT_SOURCE_DIR}/tests ${CMAKE_CURRENT_SOURCE_DIR})
  if(folder MATCHES "^unit/lab(/|$)")
    set(${out} lab PARENT_SCOPE)
  else()
    string(REGEX REPLACE "/.*" "" top "${folder}")
    set(${out} ${top} PARENT_SCOPE)
  endif()
endfunction()

# tw_test(NAME SOURCES... [DEPS target...] [LABEL label]): a GoogleTest executable registered with
# CTest, its tests labelled LABEL, or by folder without it (tw_test_folder_label).
function(tw_test name)
  cmake_parse_arguments(ARG "" "LABEL" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gtest_main GTest::gmock)
  tw_warnings(${name})
  if(ARG_LABEL)
    set(label ${ARG_LABEL})
  else()
    tw_test_folder_label(label)
  endif()
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES LABELS ${label})
endfunction()

# tw_asio_coroutines(TARGET PUBLIC|PRIVATE): lets Asio's awaitable, co_spawn and use_awaitable work under
# clang. Boost 1.74 looks for clang's coroutines only in <experimental/coroutine>, which clang 14 with
# libstdc++ does not have; its standard <coroutine> works, so Asio is told to use that.
function(tw_asio_coroutines target scope)
  if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    target_compile_definitions(${target} ${scope} BOOST_ASIO_HAS_CO_AWAIT=1 BOOST_ASIO_HAS_STD_COROUTINE=1)
  endif()
endfunction()

# tw_bundle_static(TARGET ARCHIVE_NAME): a program whose TW_BUNDLED property is on links the static
# archive (looked up in the library's own folders) in place of the shared library that the imported
# TARGET names; every other program keeps the shared one. Without the archive nothing changes.
function(tw_bundle_static target archive_name)
  get_target_property(shared ${target} INTERFACE_LINK_LIBRARIES)
  get_target_property(dirs ${target} INTERFACE_LINK_DIRECTORIES)
  find_library(${archive_name}_archive NAMES ${archive_name} HINTS ${dirs} NO_CACHE)
  if(${archive_name}_archive)
    set_property(TARGET ${target} PROPERTY INTERFACE_LINK_LIBRARIES
                 "$<IF:$<BOOL:$<TARGET_PROPERTY:TW_BUNDLED>>,${${archive_name}_archive},${shared}>")
  endif()
endfunction()
