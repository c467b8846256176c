cmake_policy(SET CMP0057 NEW)  # if(... IN_LIST ...)
# Run by the Windows build after unit_tests.exe is linked: lists its test
# suites (through the emulator, Wine) and writes one ctest entry per suite to
# OUT. Starting Wine once per test would cost more than the tests.
# Each suite's entry runs alone (RUN_SERIAL) or beside others as its line
# in SUITES (tests/suites.txt) says, and is labelled windows and slow, a
# timing suite's timing too. A suite the list does not name runs beside
# others.
#   cmake -D EMULATOR=... -D EXE=... -D OUT=... -D SUITES=tests/suites.txt -P wine_suites.cmake
include("${CMAKE_CURRENT_LIST_DIR}/test_suites.cmake")
qor_read_suites("${SUITES}")
execute_process(COMMAND ${EMULATOR} "${EXE}" --gtest_list_tests
                OUTPUT_VARIABLE listing RESULT_VARIABLE status TIMEOUT 120)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "listing the tests of ${EXE} failed (${status}):\n${listing}")
endif()
string(REPLACE "\r" "" listing "${listing}")
string(REPLACE "\n" ";" lines "${listing}")
set(content "# Written by wine_suites.cmake: one entry per test suite.\n")
foreach(line IN LISTS lines)
  # Suites start at the line's start and end in '.'; tests are indented.
  if(line MATCHES "^([A-Za-z0-9_]+)\\.$")
    set(suite "${CMAKE_MATCH_1}")
    string(REPLACE ";" "\" \"" emulator "${EMULATOR}")
    set(labels "windows;slow")
    set(alone "")
    if(suite IN_LIST QOR_SUITES)
      if(QOR_SUITE_${suite}_LABEL STREQUAL "timing")
        set(labels "windows;slow;timing")
      endif()
      if(QOR_SUITE_${suite}_ALONE STREQUAL "yes")
        set(alone " RUN_SERIAL TRUE")
      endif()
    endif()
    set(properties "TIMEOUT 600 LABELS \"${labels}\"${alone}")
    string(APPEND content
           "add_test([=[${suite}]=] \"${emulator}\" [=[${EXE}]=] --gtest_brief=1 [=[--gtest_filter=${suite}.*]=])\n"
           "set_tests_properties([=[${suite}]=] PROPERTIES ${properties})\n")
  endif()
endforeach()
file(WRITE "${OUT}" "${content}")
