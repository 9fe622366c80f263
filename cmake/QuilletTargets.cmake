# quillet_refresh_autogen(<target> <sources>)
# Ninja's AUTOMOC step only reruns for files it saw last time, so a QObject header added to a folder would never
# be moc'ed on an incremental build. When the folder's file list changes, drop the step's stamp so it reruns.
function(quillet_refresh_autogen target sources)
  string(SHA256 list_hash "${sources}")
  set(stamp "${CMAKE_CURRENT_BINARY_DIR}/${target}_sources.sha256")
  set(previous "")
  if(EXISTS "${stamp}")
    file(READ "${stamp}" previous)
  endif()
  if(NOT previous STREQUAL list_hash)
    file(REMOVE "${CMAKE_CURRENT_BINARY_DIR}/${target}_autogen/timestamp")
    file(WRITE "${stamp}" "${list_hash}")
  endif()
endfunction()

# quillet_add_library(<folder> [DEPS <targets>...])
# Builds every .cpp of src/<folder> into the static library quillet_<folder>.
function(quillet_add_library folder)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  # Headers are listed too, so that AUTOMOC sees every QObject header on an incremental build.
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/*.cpp" "${CMAKE_CURRENT_SOURCE_DIR}/*.h")
  add_library(quillet_${folder} STATIC ${sources})
  quillet_refresh_autogen(quillet_${folder} "${sources}")
  target_include_directories(quillet_${folder} PUBLIC "${CMAKE_SOURCE_DIR}/src")
  target_link_libraries(quillet_${folder} PUBLIC ${ARG_DEPS})
  set_target_properties(quillet_${folder} PROPERTIES POSITION_INDEPENDENT_CODE ON)
endfunction()

# quillet_test_program_object(): the object library quillet_test_program, what every test program sets up before its
# first case (tests/support/TestProgram.cpp), linked as an object of its own (outside the programs' batches).
function(quillet_test_program_object)
  if(NOT TARGET quillet_test_program)
    add_library(quillet_test_program OBJECT "${CMAKE_SOURCE_DIR}/tests/support/TestProgram.cpp")
    target_compile_definitions(quillet_test_program PRIVATE QUILLET_BINARY_DIR="${CMAKE_BINARY_DIR}")
    target_include_directories(quillet_test_program PRIVATE "${CMAKE_SOURCE_DIR}/tests")
    target_link_libraries(quillet_test_program PRIVATE GTest::gtest)
  endif()
endfunction()

# quillet_product_level_sources(<variable> <folder> <sources>...)
# Sets <variable> to the sources of tests/<folder> that the shipped build's run needs (tests/product-level-suites.txt):
# all of them in a folder named there whole; elsewhere the files that define no test (shared fixtures) and those
# whose text holds one of the listed names anywhere (a parameterised case may build its name from a string), none
# where no file does.
# A name the scan missed would drop its test from the shipped build's run, so the test command checks that both
# builds select the same names.
function(quillet_product_level_sources variable folder)
  file(STRINGS "${CMAKE_SOURCE_DIR}/tests/product-level-suites.txt" lines REGEX "^[^#]")
  set(names "")
  foreach(line IN LISTS lines)
    if(line MATCHES "^folder (.+)$")
      if(CMAKE_MATCH_1 STREQUAL folder)
        set(${variable} ${ARGN} PARENT_SCOPE)
        return()
      endif()
    else()
      list(APPEND names "${line}")
    endif()
  endforeach()
  list(JOIN names "|" alternatives)
  # A test added to a file left out must bring the file back: each test source's edit reconfigures.
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${ARGN})
  set(defines_test "(TEST|TEST_F|TEST_P|TYPED_TEST|TYPED_TEST_P|INSTANTIATE_TEST_SUITE_P|INSTANTIATE_TYPED_TEST_SUITE_P)\\(")
  set(kept "")
  set(chosen FALSE)
  foreach(source IN LISTS ARGN)
    file(READ "${source}" text)
    if(NOT text MATCHES "${defines_test}")
      list(APPEND kept "${source}")
    elseif(text MATCHES "${alternatives}")
      list(APPEND kept "${source}")
      set(chosen TRUE)
    endif()
  endforeach()
  # A folder none of whose tests is chosen builds no program at all.
  if(NOT chosen)
    set(kept "")
  endif()
  set(${variable} ${kept} PARENT_SCOPE)
endfunction()

# quillet_add_tests(<folder> [DEPS <targets>...])
# Builds every .cpp of tests/<folder> into <folder>_tests and registers its cases with CTest.
function(quillet_add_tests folder)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/*.cpp")
  if(QUILLET_PRODUCT_LEVEL_TESTS_ONLY)
    quillet_product_level_sources(sources ${folder} ${sources})
  endif()
  if(NOT sources)
    return()
  endif()
  add_executable(${folder}_tests ${sources})
  quillet_test_program_object()
  target_link_libraries(${folder}_tests PRIVATE quillet_test_program)
  target_include_directories(${folder}_tests PRIVATE "${CMAKE_SOURCE_DIR}/src" "${CMAKE_SOURCE_DIR}/tests")
  target_link_libraries(${folder}_tests PRIVATE ${ARG_DEPS} GTest::gmock GTest::gtest GTest::gtest_main)
  target_compile_definitions(${folder}_tests PRIVATE
    QUILLET_SOURCE_DIR="${CMAKE_SOURCE_DIR}" QUILLET_BINARY_DIR="${CMAKE_BINARY_DIR}")
  quillet_discover_tests(${folder}_tests)
endfunction()

# quillet_discover_tests(<target> [PROPERTIES <name> <value>...])
# Registers the cases of the GoogleTest program <target> with CTest when CTest starts (after each build of the
# program): the short cases of a suite as one test "<suite>.*", the long ones (tests/ctest-costs.txt) and disabled
# ones alone (cmake/gtest_groups.py). Every test runs in the program's folder with QUILLET_SOURCE_DIR and
# QUILLET_BINARY_DIR set, and the given properties; a property's value holds no ";".
function(quillet_discover_tests target)
  cmake_parse_arguments(ARG "" "" "PROPERTIES" ${ARGN})
  find_package(Python3 COMPONENTS Interpreter REQUIRED)
  # Each test carries its folder as its label (product_tests: "product"), by which the test command picks the
  # product-level suites it runs on the shipped build too.
  string(REGEX REPLACE "_tests$" "" folder "${target}")
  set(properties ENVIRONMENT "QUILLET_SOURCE_DIR=${CMAKE_SOURCE_DIR}"
                 ENVIRONMENT_MODIFICATION "QUILLET_BINARY_DIR=set:${CMAKE_BINARY_DIR}" LABELS "${folder}"
                 ${ARG_PROPERTIES})
  set(arguments "")
  foreach(argument IN ITEMS "${Python3_EXECUTABLE}" "${CMAKE_SOURCE_DIR}/cmake/gtest_groups.py"
                            "$<TARGET_FILE:${target}>" "${CMAKE_CURRENT_BINARY_DIR}"
                            "${CMAKE_CURRENT_BINARY_DIR}/${target}_cases.cmake"
                            "${CMAKE_SOURCE_DIR}/tests/ctest-costs.txt" "${CMAKE_BINARY_DIR}/test-cases")
    string(APPEND arguments " [==[${argument}]==]")
  endforeach()
  # Each property reaches the script as one word "<name>=<value>": a bare name such as TIMEOUT would be taken by
  # execute_process below as a keyword of its own.
  list(LENGTH properties count)
  math(EXPR last "${count} - 1")
  foreach(index RANGE 0 ${last} 2)
    math(EXPR next "${index} + 1")
    list(GET properties ${index} name)
    list(GET properties ${next} value)
    string(APPEND arguments " [==[${name}=${value}]==]")
  endforeach()
  set(include_file "${CMAKE_CURRENT_BINARY_DIR}/${target}_include.cmake")
  set(cases "${CMAKE_CURRENT_BINARY_DIR}/${target}_cases.cmake")
  file(GENERATE OUTPUT "${include_file}" CONTENT "\
if(NOT EXISTS [==[$<TARGET_FILE:${target}>]==])
  add_test([==[${target}_NOT_BUILT]==] [==[${target}_NOT_BUILT]==])
  return()
endif()
foreach(input [==[$<TARGET_FILE:${target}>]==] [==[${CMAKE_SOURCE_DIR}/tests/ctest-costs.txt]==]
              [==[${CMAKE_SOURCE_DIR}/cmake/gtest_groups.py]==] [==[${include_file}]==])
  if(NOT EXISTS [==[${cases}]==] OR \"\${input}\" IS_NEWER_THAN [==[${cases}]==])
    execute_process(COMMAND ${arguments} RESULT_VARIABLE result ERROR_VARIABLE error)
    if(NOT result EQUAL 0)
      message(FATAL_ERROR \"Listing the cases of ${target} failed: \${error}\")
    endif()
    break()
  endif()
endforeach()
include([==[${cases}]==])
")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${include_file}")
endfunction()

# quillet_add_fuzz_target(<name> SOURCES <files> DEPS <targets>)
# With QUILLET_BUILD_FUZZ (clang) a libFuzzer binary; otherwise a replay program that runs the saved
# corpus fuzz/corpus/<name> as a test.
function(quillet_add_fuzz_target name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  if(QUILLET_BUILD_FUZZ)
    add_executable(fuzz_${name} ${ARG_SOURCES})
    # Any sanitizer report, undefined behaviour included, ends the run as a finding.
    target_compile_options(fuzz_${name} PRIVATE -fsanitize=fuzzer,address,undefined -fno-sanitize=function
                                                -fno-sanitize-recover=all)
    target_link_options(fuzz_${name} PRIVATE -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=all)
  else()
    add_executable(fuzz_${name} ${ARG_SOURCES} "${CMAKE_SOURCE_DIR}/fuzz/ReplayMain.cpp")
    if(QUILLET_BUILD_TESTS)
      add_test(NAME fuzz_replay.${name} COMMAND fuzz_${name} "${CMAKE_SOURCE_DIR}/fuzz/corpus/${name}")
      # In a sanitized build a report fails the replay instead of scrolling past.
      set_tests_properties(fuzz_replay.${name} PROPERTIES ENVIRONMENT "UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1")
    endif()
  endif()
  set_property(GLOBAL APPEND PROPERTY QUILLET_FUZZ_TARGETS fuzz_${name})
  target_include_directories(fuzz_${name} PRIVATE "${CMAKE_SOURCE_DIR}/src")
  target_link_libraries(fuzz_${name} PRIVATE ${ARG_DEPS})
endfunction()

# quillet_unity_groups(): for a unity build, batches the source files of every library and program in this build
# (cmake/unity_groups.py) so that no batch holds two files that define the same file-local name.
function(quillet_unity_groups)
  set(targets "")
  set(directories "${CMAKE_SOURCE_DIR}")
  while(directories)
    list(POP_FRONT directories directory)
    get_property(children DIRECTORY "${directory}" PROPERTY SUBDIRECTORIES)
    list(APPEND directories ${children})
    get_property(directory_targets DIRECTORY "${directory}" PROPERTY BUILDSYSTEM_TARGETS)
    list(APPEND targets ${directory_targets})
  endwhile()
  set(request "")
  foreach(target IN LISTS targets)
    get_target_property(type ${target} TYPE)
    if(NOT type MATCHES "^(STATIC_LIBRARY|SHARED_LIBRARY|MODULE_LIBRARY|EXECUTABLE)$")
      continue()
    endif()
    get_target_property(unity ${target} UNITY_BUILD)
    if(NOT unity)
      continue()
    endif()
    get_target_property(sources ${target} SOURCES)
    get_target_property(source_dir ${target} SOURCE_DIR)
    set(files "")
    foreach(source IN LISTS sources)
      if(source MATCHES "\\.(cpp|cc|cxx)$")
        cmake_path(ABSOLUTE_PATH source BASE_DIRECTORY "${source_dir}" NORMALIZE)
        list(APPEND files "${source}")
      endif()
    endforeach()
    if(files)
      set_target_properties(${target} PROPERTIES UNITY_BUILD_MODE GROUP)
      string(APPEND request "${target}\t${files}\n")
    endif()
  endforeach()
  set(request_file "${CMAKE_BINARY_DIR}/unity-request.txt")
  set(groups_file "${CMAKE_BINARY_DIR}/unity-groups.txt")
  file(WRITE "${request_file}" "${request}")
  execute_process(COMMAND "${Python3_EXECUTABLE}" "${CMAKE_SOURCE_DIR}/cmake/unity_groups.py" "${request_file}"
                          "${QUILLET_UNITY_BATCH_SIZE}" "${groups_file}"
                  RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "cmake/unity_groups.py failed")
  endif()
  file(STRINGS "${groups_file}" lines)
  set(batched_targets "")
  foreach(line IN LISTS lines)
    string(REPLACE "\t" ";" fields "${line}")
    list(GET fields 0 target)
    list(GET fields 1 file)
    list(GET fields 2 group)
    set_source_files_properties("${file}" TARGET_DIRECTORY ${target} PROPERTIES UNITY_GROUP ${group})
    list(APPEND batched_targets "${target}")
    list(APPEND batches_of_${target} "${group}")
  endforeach()
  if(NOT QUILLET_PRECOMPILED_HEADERS)
    return()
  endif()
  # Every batch parses the same standard library, JSON and GoogleTest headers again (about a fifth of a test
  # batch's time). Compiled once per target, they pay off from three batches on; Qt's headers stay out (its
  # keyword macros would reach every file of the target).
  list(REMOVE_DUPLICATES batched_targets)
  foreach(target IN LISTS batched_targets)
    list(REMOVE_DUPLICATES batches_of_${target})
    list(LENGTH batches_of_${target} batches)
    if(batches LESS 3)
      continue()
    endif()
    target_precompile_headers(${target} PRIVATE
      <algorithm> <array> <atomic> <chrono> <cstdint> <cstdio> <cstdlib> <cstring> <deque> <filesystem> <fstream>
      <functional> <map> <memory> <mutex> <optional> <set> <sstream> <string> <string_view> <thread> <utility>
      <variant> <vector> <nlohmann/json.hpp>)
    if(target MATCHES "_tests$")
      target_precompile_headers(${target} PRIVATE <gtest/gtest.h> <gmock/gmock.h>)
    endif()
  endforeach()
endfunction()
