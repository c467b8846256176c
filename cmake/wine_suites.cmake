cmake_policy(SET CMP0057 NEW)  # if(... IN_LIST ...)
# Run by the Windows build after unit_tests.exe is linked: lists its test
# suites (through the emulator, Wine) and writes one ctest entry per suite to
# OUT. Starting Wine once per test would cost more than the tests.
# Suites named in TIMING measure time: they run alone (RUN_SERIAL), so that
# suites beside them never make them skip as too loaded.
#   cmake -D EMULATOR=... -D EXE=... -D OUT=... -D TIMING=a;b -P wine_suites.cmake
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
    set(properties "TIMEOUT 600 LABELS \"windows;slow\"")
    if(suite IN_LIST TIMING)
      set(properties "TIMEOUT 600 LABELS \"windows;slow;timing\" RUN_SERIAL TRUE")
    endif()
    string(APPEND content
           "add_test([=[${suite}]=] \"${emulator}\" [=[${EXE}]=] --gtest_brief=1 [=[--gtest_filter=${suite}.*]=])\n"
           "set_tests_properties([=[${suite}]=] PROPERTIES ${properties})\n")
  endif()
endforeach()
file(WRITE "${OUT}" "${content}")
