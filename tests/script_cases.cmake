# SPDX-License-Identifier: Apache-2.0
# Registers the cases of one test script when CTest reads the tests, not
# when the build is configured: a script that cannot list its cases then
# fails its own one test, and configuring and every other script's tests go
# on. Included by a file that add_script_cases (CMakeLists.txt) writes for
# the script, which sets:
#   CASES_PREFIX     the first part of each test's name ("e2e")
#   CASES_SCRIPT     the script
#   CASES_COMMAND    the command that runs a case, less the case's name and
#                    CASES_ARGUMENTS: the interpreter, the script, its target
#   CASES_ARGUMENTS  what follows the case's name
#   CASES_LIST       where the listed names are kept between runs of CTest
#   CASES_ENVIRONMENT, CASES_FIXTURES  each case's environment and fixtures
#   CASES_RULES      triples REGEX PROPERTY VALUE: the property set on each
#                    case whose whole test name matches REGEX

# The names are listed again only when a script of the folder (the script
# or a module it imports) changed since, so that reading the tests costs no
# interpreter start on each run of CTest.
get_filename_component(folder "${CASES_SCRIPT}" DIRECTORY)
file(GLOB sources "${folder}/*.py")
set(stale TRUE)
if(EXISTS "${CASES_LIST}")
  set(stale FALSE)
  foreach(source IN LISTS sources)
    if("${source}" IS_NEWER_THAN "${CASES_LIST}")
      set(stale TRUE)
    endif()
  endforeach()
endif()
if(stale)
  file(REMOVE "${CASES_LIST}")
  list(GET CASES_COMMAND 0 interpreter)
  execute_process(COMMAND "${interpreter}" "${CASES_SCRIPT}" --list
    OUTPUT_VARIABLE listed RESULT_VARIABLE status OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  if(status EQUAL 0 AND NOT listed STREQUAL "")
    file(WRITE "${CASES_LIST}" "${listed}")
  endif()
endif()

if(NOT EXISTS "${CASES_LIST}")
  # One test that fails as the listing did, with its message, in its place.
  list(GET CASES_COMMAND 0 interpreter)
  add_test("${CASES_PREFIX}.cases_listed" "${interpreter}" "${CASES_SCRIPT}" --list)
  return()
endif()

file(STRINGS "${CASES_LIST}" cases)
list(LENGTH CASES_RULES rule_items)
foreach(case IN LISTS cases)
  set(test "${CASES_PREFIX}.${case}")
  add_test("${test}" ${CASES_COMMAND} "${case}" ${CASES_ARGUMENTS})
  # A case that cannot arrange its fault or lacks its tool exits 77.
  set_tests_properties("${test}" PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 600
    ENVIRONMENT "${CASES_ENVIRONMENT}" FIXTURES_REQUIRED "${CASES_FIXTURES}")
  if(rule_items GREATER 0)
    math(EXPR last "${rule_items} - 1")
    foreach(at RANGE 0 ${last} 3)
      math(EXPR property_at "${at} + 1")
      math(EXPR value_at "${at} + 2")
      list(GET CASES_RULES ${at} regex)
      list(GET CASES_RULES ${property_at} property)
      list(GET CASES_RULES ${value_at} value)
      if(test MATCHES "${regex}")
        set_tests_properties("${test}" PROPERTIES ${property} "${value}")
      endif()
    endforeach()
  endif()
endforeach()
