# cmake -DFILE=<path> -DEXPECTED=<hex> [-DSTAMP=<path>] -P verify_sha256.cmake
file(SHA256 "${FILE}" actual)
if(NOT actual STREQUAL EXPECTED)
  message(FATAL_ERROR "SHA-256 mismatch for ${FILE}\n  expected ${EXPECTED}\n  actual   ${actual}\nRefusing to build with it.")
endif()
if(STAMP)
  file(WRITE "${STAMP}" "${actual}\n")
endif()
