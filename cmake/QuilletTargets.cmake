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

# quillet_add_tests(<folder> [DEPS <targets>...])
# Builds every .cpp of tests/<folder> into <folder>_tests and registers its cases with CTest.
function(quillet_add_tests folder)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/*.cpp")
  if(NOT sources)
    return()
  endif()
  add_executable(${folder}_tests ${sources})
  target_include_directories(${folder}_tests PRIVATE "${CMAKE_SOURCE_DIR}/src" "${CMAKE_SOURCE_DIR}/tests")
  target_link_libraries(${folder}_tests PRIVATE ${ARG_DEPS} GTest::gmock GTest::gtest GTest::gtest_main)
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    # g++ 12 at -O3 reports impossible overlaps inside std::string concatenation (a known false positive).
    target_compile_options(${folder}_tests PRIVATE -Wno-restrict)
  endif()
  target_compile_definitions(${folder}_tests PRIVATE
    QUILLET_SOURCE_DIR="${CMAKE_SOURCE_DIR}" QUILLET_BINARY_DIR="${CMAKE_BINARY_DIR}")
  gtest_discover_tests(${folder}_tests DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
    PROPERTIES ENVIRONMENT "QUILLET_SOURCE_DIR=${CMAKE_SOURCE_DIR};QUILLET_BINARY_DIR=${CMAKE_BINARY_DIR}")
endfunction()

# quillet_add_fuzz_target(<name> SOURCES <files> DEPS <targets>)
# With QUILLET_BUILD_FUZZ (clang) a libFuzzer binary; otherwise a replay program that runs the saved
# corpus fuzz/corpus/<name> as a test.
function(quillet_add_fuzz_target name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  if(QUILLET_BUILD_FUZZ)
    add_executable(fuzz_${name} ${ARG_SOURCES})
    # Any sanitizer report, undefined behaviour included, ends the run as a finding.
    target_compile_options(fuzz_${name} PRIVATE -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=all)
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
