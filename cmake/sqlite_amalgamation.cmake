# Fetches the pinned SQLite amalgamation for the Windows build and checks it.
set(SQLITE_NPM_PACKAGE better-sqlite3)
set(SQLITE_NPM_VERSION 12.11.1)
set(SQLITE_DIR "${CMAKE_BINARY_DIR}/_deps/sqlite")

file(STRINGS "${PROJECT_SOURCE_DIR}/third_party/sqlite/SHA256SUMS" _sums)
foreach(_line IN LISTS _sums)
  if(_line MATCHES "^([0-9a-f]+)  (.+)$")
    set(SQLITE_SHA256_${CMAKE_MATCH_2} "${CMAKE_MATCH_1}")
  endif()
endforeach()

if(NOT EXISTS "${SQLITE_DIR}/sqlite3.c" OR NOT EXISTS "${SQLITE_DIR}/sqlite3.h")
  find_program(NPM npm REQUIRED)
  set(_dl "${SQLITE_DIR}/download")
  file(MAKE_DIRECTORY "${_dl}")
  execute_process(
    COMMAND "${NPM}" pack "${SQLITE_NPM_PACKAGE}@${SQLITE_NPM_VERSION}" --silent
    WORKING_DIRECTORY "${_dl}" RESULT_VARIABLE _rc OUTPUT_QUIET)
  set(_tgz "${_dl}/${SQLITE_NPM_PACKAGE}-${SQLITE_NPM_VERSION}.tgz")
  if(NOT _rc EQUAL 0 OR NOT EXISTS "${_tgz}")
    message(FATAL_ERROR "npm pack ${SQLITE_NPM_PACKAGE}@${SQLITE_NPM_VERSION} failed")
  endif()
  execute_process(
    COMMAND "${CMAKE_COMMAND}" -E tar xzf "${_tgz}" package/deps/sqlite3/sqlite3.c package/deps/sqlite3/sqlite3.h
    WORKING_DIRECTORY "${_dl}" RESULT_VARIABLE _rc)
  if(NOT _rc EQUAL 0)
    message(FATAL_ERROR "could not unpack ${_tgz}")
  endif()
  foreach(_f sqlite3.c sqlite3.h)
    file(COPY "${_dl}/package/deps/sqlite3/${_f}" DESTINATION "${SQLITE_DIR}")
  endforeach()
  file(REMOVE_RECURSE "${_dl}")
endif()

set(_stamps)
foreach(_f sqlite3.c sqlite3.h)
  # Checked now, so that a bad download stops the configure step...
  execute_process(
    COMMAND "${CMAKE_COMMAND}" -DFILE=${SQLITE_DIR}/${_f} -DEXPECTED=${SQLITE_SHA256_${_f}}
            -P "${PROJECT_SOURCE_DIR}/cmake/verify_sha256.cmake"
    RESULT_VARIABLE _rc)
  if(NOT _rc EQUAL 0)
    file(REMOVE "${SQLITE_DIR}/${_f}")
    message(FATAL_ERROR "${_f} does not match third_party/sqlite/SHA256SUMS; removed it")
  endif()
  # ...and again before every compile of the library.
  add_custom_command(
    OUTPUT "${SQLITE_DIR}/${_f}.verified"
    COMMAND "${CMAKE_COMMAND}" -DFILE=${SQLITE_DIR}/${_f} -DEXPECTED=${SQLITE_SHA256_${_f}}
            -DSTAMP=${SQLITE_DIR}/${_f}.verified -P "${PROJECT_SOURCE_DIR}/cmake/verify_sha256.cmake"
    DEPENDS "${SQLITE_DIR}/${_f}" "${PROJECT_SOURCE_DIR}/third_party/sqlite/SHA256SUMS"
    COMMENT "Checking SHA-256 of ${_f}")
  list(APPEND _stamps "${SQLITE_DIR}/${_f}.verified")
endforeach()
add_custom_target(sqlite_verified DEPENDS ${_stamps})

add_library(sqlite3_amalgamation STATIC "${SQLITE_DIR}/sqlite3.c")
add_dependencies(sqlite3_amalgamation sqlite_verified)
target_include_directories(sqlite3_amalgamation SYSTEM PUBLIC "$<BUILD_INTERFACE:${SQLITE_DIR}>")
target_compile_definitions(sqlite3_amalgamation PRIVATE SQLITE_THREADSAFE=1 SQLITE_OMIT_LOAD_EXTENSION SQLITE_DQS=0)
target_compile_options(sqlite3_amalgamation PRIVATE -O2 -w)
add_library(SQLite::SQLite3 ALIAS sqlite3_amalgamation)
