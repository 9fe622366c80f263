# Registers a GoogleTest program's cases with CTest one test suite per process (QUILLET_TESTS_PER_SUITE).
#
# In a sanitized build every process pays for the sanitizers' start and for the leak scan at its exit (about a
# third of a second, more than most unit tests' own work), so one process per case spends most of the run
# starting and ending programs. Here the cases of a suite run in one process, and the suites whose cases are
# long on their own (kill-at-every-point sweeps, real daemons, X servers) keep one process per case so that they
# still spread over the cores (and start first: a long case begun last would leave the other cores idle at the
# end). Every case still runs; each entry writes GoogleTest's XML report into
# <build>/test-results (named after the entry), from which scripts/test counts the cases.
#
# quillet_add_gtest_groups(<target> <environment list>) at configure time; the list of cases is read from the
# program when CTest starts (as gtest_discover_tests(... DISCOVERY_MODE PRE_TEST) does), so a rebuilt program is
# listed afresh.

# Suites whose cases each run in a process of their own: the long kinds, and the Finder icon transactions, one
# of whose cases forks and draws in the child without exec (Qt draws large images on a pool of threads; once an
# earlier case of the process started that pool, the forked child, which has none of its threads, waits forever).
set(QUILLET_ALONE_SUITES "Crash|Sweep|PowerCut|Probe|RealDaemon|EndToEnd|Xvfb|KillPoints|Laboratory|^FinderIconTransactionsTest$")

function(quillet_add_gtest_groups target environment)
  set(include_file "${CMAKE_CURRENT_BINARY_DIR}/${target}_groups_include.cmake")
  set(ctest_file "${CMAKE_CURRENT_BINARY_DIR}/${target}_groups.cmake")
  set(results "${CMAKE_BINARY_DIR}/test-results")
  file(GENERATE OUTPUT "${include_file}" CONTENT
"set(program [==[$<TARGET_FILE:${target}>]==])
set(ctest_file [==[${ctest_file}]==])
if(EXISTS \"\${program}\")
  if(NOT EXISTS \"\${ctest_file}\" OR NOT \"\${ctest_file}\" IS_NEWER_THAN \"\${program}\"
     OR NOT \"\${ctest_file}\" IS_NEWER_THAN \"\${CMAKE_CURRENT_LIST_FILE}\"
     OR NOT \"\${ctest_file}\" IS_NEWER_THAN [==[${CMAKE_SOURCE_DIR}/cmake/QuilletTestGroups.cmake]==])
    include([==[${CMAKE_SOURCE_DIR}/cmake/QuilletTestGroups.cmake]==])
    quillet_write_gtest_groups(\"\${program}\" [==[${CMAKE_CURRENT_BINARY_DIR}]==] \"\${ctest_file}\"
                               [==[${results}]==] [==[${QUILLET_ALONE_SUITES}]==] [==[${environment}]==])
  endif()
  include(\"\${ctest_file}\")
else()
  add_test(${target}_NOT_BUILT ${target}_NOT_BUILT)
endif()
")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${include_file}")
endfunction()

# Runs when CTest reads the tests: lists the program's cases and writes one add_test() per suite (or per case of
# a suite that runs alone) into <ctest file>.
function(quillet_write_gtest_groups program working_dir ctest_file results alone environment)
  execute_process(COMMAND "${program}" --gtest_list_tests WORKING_DIRECTORY "${working_dir}" TIMEOUT 60
                  OUTPUT_VARIABLE listing RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "Listing the cases of ${program} failed (${status}):\n${listing}")
  endif()
  # Bracket arguments in the written file are closed by "]==]"; no name may contain it.
  if(listing MATCHES "]==]")
    message(FATAL_ERROR "A case name of ${program} contains \"]==]\"")
  endif()
  string(REPLACE ";" "\\;" listing "${listing}")
  string(REPLACE "\n" ";" lines "${listing}")
  set(script "")
  set(suites "")
  set(suite "")
  foreach(line IN LISTS lines)
    if(line STREQUAL "" OR line MATCHES "^Running main\\(\\)")
      continue()
    endif()
    if(NOT line MATCHES "^  ")
      # "Suite." or "Prefix/Suite/0.  # TypeParam = ..."
      string(REGEX REPLACE "\\.( *#.*)?$" "" suite "${line}")
      list(APPEND suites "${suite}")
      set(cases_of_${suite} "")
    else()
      string(STRIP "${line}" case)
      string(REGEX REPLACE " +#.*" "" case "${case}")
      # Disabled cases are drivers that other cases start on their own; GoogleTest skips them in a suite's run.
      if(NOT case MATCHES "^DISABLED_" AND NOT suite MATCHES "^DISABLED_")
        list(APPEND cases_of_${suite} "${case}")
      endif()
    endif()
  endforeach()
  set(common_properties WORKING_DIRECTORY "${working_dir}" ENVIRONMENT "${environment}")
  foreach(suite IN LISTS suites)
    list(LENGTH cases_of_${suite} count)
    if(count EQUAL 0)
      continue()
    endif()
    if(suite MATCHES "${alone}")
      foreach(case IN LISTS cases_of_${suite})
        set(name "${suite}.${case}")
        string(REGEX REPLACE "[^A-Za-z0-9_.-]" "_" report "${name}")
        string(APPEND script
          "add_test([==[${name}]==] [==[${program}]==] [==[--gtest_filter=${name}]==] "
          "[==[--gtest_output=xml:${results}/${report}.xml]==])\n"
          "set_tests_properties([==[${name}]==] PROPERTIES WORKING_DIRECTORY [==[${working_dir}]==] "
          "ENVIRONMENT [==[${environment}]==] SKIP_REGULAR_EXPRESSION [==[\\[  SKIPPED \\]]==] COST 100)\n")
      endforeach()
    else()
      # A suite in one process. No skip expression: one skipped case must not hide another's failure.
      string(REGEX REPLACE "[^A-Za-z0-9_.-]" "_" report "${suite}.*")
      string(APPEND script
        "add_test([==[${suite}.*]==] [==[${program}]==] [==[--gtest_filter=${suite}.*]==] "
        "[==[--gtest_output=xml:${results}/${report}.xml]==])\n"
        "set_tests_properties([==[${suite}.*]==] PROPERTIES WORKING_DIRECTORY [==[${working_dir}]==] "
        "ENVIRONMENT [==[${environment}]==])\n")
    endif()
  endforeach()
  file(WRITE "${ctest_file}" "${script}")
endfunction()
