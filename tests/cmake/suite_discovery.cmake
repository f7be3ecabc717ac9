# Run after a test program is built (cmake -P): lists its tests and writes
# CTEST_FILE with one CTest test per gtest test suite, named PREFIX and the
# suite, running the suite's tests in one process (--gtest_filter=Suite.*).
# Inputs: TEST_EXECUTABLE, PREFIX, LABELS, ENVIRONMENT, WORKING_DIR,
# CTEST_FILE.
execute_process(COMMAND "${TEST_EXECUTABLE}" --gtest_list_tests
    WORKING_DIRECTORY "${WORKING_DIR}"
    OUTPUT_VARIABLE listing RESULT_VARIABLE rc TIMEOUT 60)
if(NOT rc EQUAL 0)
    message(FATAL_ERROR "Listing the tests of ${TEST_EXECUTABLE} failed (${rc}):\n${listing}")
endif()
string(REPLACE "\n" ";" lines "${listing}")
set(out "")
foreach(line IN LISTS lines)
    # Suite lines start in the first column and end their name with a dot.
    if(line MATCHES "^([^ #][^ ]*)\\.")
        set(suite "${CMAKE_MATCH_1}")
        string(APPEND out
            "add_test([==[${PREFIX}${suite}]==] [==[${TEST_EXECUTABLE}]==] "
            "[==[--gtest_filter=${suite}.*]==])\n"
            "set_tests_properties([==[${PREFIX}${suite}]==] PROPERTIES "
            "WORKING_DIRECTORY [==[${WORKING_DIR}]==] LABELS [==[${LABELS}]==] "
            "ENVIRONMENT [==[${ENVIRONMENT}]==])\n")
    endif()
endforeach()
file(WRITE "${CTEST_FILE}" "${out}")
