# unit_tests' ctest entries, from the list of its GoogleTest suites
# (tests/suites.txt: each suite's file, label, whether it runs alone, what
# the ThreadSanitizer run takes of it). wine_suites.cmake includes this file
# in script mode for qor_read_suites.

# qor_read_suites(FILE): reads the list into the caller's scope:
#   QOR_SUITES               the suites, in the list's order
#   QOR_SUITE_<suite>_FILE   the file under tests/ that holds it
#   QOR_SUITE_<suite>_LABEL  fast, slow or timing (its native label)
#   QOR_SUITE_<suite>_ALONE  yes or no
#   QOR_SUITE_<suite>_TSAN   all, - or test name patterns, comma-separated
# A line that does not read as such stops the configure, naming the line.
function(qor_read_suites list_file)
  file(STRINGS "${list_file}" lines)
  set(suites "")
  foreach(line IN LISTS lines)
    string(STRIP "${line}" line)
    if(line STREQUAL "" OR line MATCHES "^#")
      continue()
    endif()
    string(REGEX REPLACE "[ \t]+" ";" fields "${line}")
    list(LENGTH fields count)
    if(NOT count EQUAL 5)
      message(FATAL_ERROR "${list_file}: not five columns (suite file label alone tsan): ${line}")
    endif()
    list(GET fields 0 suite)
    list(GET fields 1 file)
    list(GET fields 2 label)
    list(GET fields 3 alone)
    list(GET fields 4 tsan)
    if(NOT suite MATCHES "^[A-Za-z0-9_]+$" OR suite IN_LIST suites)
      message(FATAL_ERROR "${list_file}: not a suite's name, or listed twice: ${line}")
    endif()
    if(NOT label MATCHES "^[a-z]+$")
      message(FATAL_ERROR "${list_file}: the label is one lower-case word: ${line}")
    endif()
    if(NOT alone MATCHES "^(yes|no)$")
      message(FATAL_ERROR "${list_file}: alone is yes or no: ${line}")
    endif()
    if(NOT tsan MATCHES "^(all|-|[A-Za-z0-9_*?]+(,[A-Za-z0-9_*?]+)*)$")
      message(FATAL_ERROR "${list_file}: tsan is all, - or test name patterns, comma-separated: ${line}")
    endif()
    list(APPEND suites ${suite})
    set(QOR_SUITE_${suite}_FILE ${file} PARENT_SCOPE)
    set(QOR_SUITE_${suite}_LABEL ${label} PARENT_SCOPE)
    set(QOR_SUITE_${suite}_ALONE ${alone} PARENT_SCOPE)
    set(QOR_SUITE_${suite}_TSAN ${tsan} PARENT_SCOPE)
  endforeach()
  set(QOR_SUITES ${suites} PARENT_SCOPE)
endfunction()

# What the list reads as when the project is configured (not in script
# mode): each suite must be in the file it names, since the
# ThreadSanitizer tree compiles only the files of the suites it runs.
if(NOT CMAKE_SCRIPT_MODE_FILE)
  set(QOR_SUITE_LIST "${PROJECT_SOURCE_DIR}/tests/suites.txt")
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${QOR_SUITE_LIST}")
  qor_read_suites("${QOR_SUITE_LIST}")
  foreach(_suite IN LISTS QOR_SUITES)
    set(_file "${PROJECT_SOURCE_DIR}/tests/${QOR_SUITE_${_suite}_FILE}")
    if(NOT EXISTS "${_file}")
      message(FATAL_ERROR "tests/suites.txt: ${_suite}'s file tests/${QOR_SUITE_${_suite}_FILE} does not exist")
    endif()
    file(READ "${_file}" _text)
    if(NOT _text MATCHES "TEST[A-Z_]*\\([ \t\r\n]*${_suite}[ \t\r\n]*,")
      message(FATAL_ERROR "tests/suites.txt: no test of ${_suite} in tests/${QOR_SUITE_${_suite}_FILE}")
    endif()
  endforeach()
  unset(_text)
endif()

# qor_tsan_test_files(OUT SOURCE...): of the test SOURCEs (tests/NAME.cc),
# those that hold a suite the ThreadSanitizer run takes tests of, in their
# order.
function(qor_tsan_test_files out)
  set(files "")
  foreach(suite IN LISTS QOR_SUITES)
    if(NOT QOR_SUITE_${suite}_TSAN STREQUAL "-")
      list(APPEND files "tests/${QOR_SUITE_${suite}_FILE}")
    endif()
  endforeach()
  set(result "")
  foreach(source IN LISTS ARGN)
    if(source IN_LIST files)
      list(APPEND result ${source})
    endif()
  endforeach()
  set(${out} ${result} PARENT_SCOPE)
endfunction()

# qor_add_suite_tests(TARGET): TARGET's ctest entries.
function(qor_add_suite_tests target)
  if(QOR_WINDOWS)
    # Under Wine, starting the emulator for every test costs more than the
    # tests: one entry per suite, listed after each link of unit_tests.exe
    # (wine_suites.cmake). The list's digest is part of the command, so
    # that a change of the list lists them again.
    set(suites_file "${CMAKE_BINARY_DIR}/${target}_suites.cmake")
    if(NOT EXISTS "${suites_file}")
      file(WRITE "${suites_file}" "add_test(${target}_not_built_yet \"${CMAKE_COMMAND}\" -E false)\n")
    endif()
    file(MD5 "${QOR_SUITE_LIST}" digest)
    add_custom_command(TARGET ${target} POST_BUILD
                       COMMAND "${CMAKE_COMMAND}" "-DEMULATOR=${CMAKE_CROSSCOMPILING_EMULATOR}"
                               "-DEXE=$<TARGET_FILE:${target}>" "-DOUT=${suites_file}"
                               "-DSUITES=${QOR_SUITE_LIST}" "-DSUITES_MD5=${digest}"
                               -P "${PROJECT_SOURCE_DIR}/cmake/wine_suites.cmake"
                       VERBATIM)
    set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${suites_file}")
    return()
  endif()

  # Natively one ctest entry per test, so that -j, -R, labels and per-test
  # times work: one discovery for each label and way of running, in the
  # order the list first names them. The suites that run as an unlisted one
  # would ("fast", beside others) are found last, by leaving out all the
  # others, so that a suite not listed yet still has its entries.
  set(default "fast|no")
  set(groups "")
  set(others "")
  foreach(suite IN LISTS QOR_SUITES)
    set(group "${QOR_SUITE_${suite}_LABEL}|${QOR_SUITE_${suite}_ALONE}")
    if(group STREQUAL default)
      continue()
    endif()
    string(MD5 key "${group}")
    if(NOT group IN_LIST groups)
      list(APPEND groups "${group}")
      set(filter_${key} "")
    endif()
    list(APPEND filter_${key} "${suite}.*")
    list(APPEND others "${suite}.*")
  endforeach()
  include(GoogleTest)
  foreach(group IN LISTS groups default)
    string(REPLACE "|" ";" parts "${group}")
    list(GET parts 0 label)
    list(GET parts 1 alone)
    if(group STREQUAL default)
      list(JOIN others ":" filter)
      set(filter "-${filter}")
    else()
      string(MD5 key "${group}")
      list(JOIN filter_${key} ":" filter)
    endif()
    set(properties LABELS ${label})
    if(alone STREQUAL "yes")
      list(APPEND properties RUN_SERIAL TRUE)
    endif()
    gtest_discover_tests(${target} TEST_FILTER "${filter}" DISCOVERY_TIMEOUT 60 DISCOVERY_MODE ${QOR_TEST_DISCOVERY}
                         PROPERTIES ${properties} TIMEOUT 300)
  endforeach()
endfunction()
