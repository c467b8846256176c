# How the trees are built fast. CMakeLists.txt says what is built; nothing
# here changes what a target is made of or what a test checks, only how soon
# a build on the project's 2-core machines is done. Each choice is written
# once, here, with what it was measured to save.
#
# CMakeLists.txt includes this file before its first target (the compiler
# launcher below applies to targets made after it), calls
# qor_declare_first(unit_tests) where its own targets begin, and
# qor_build_fast() once every target and test exists.

# ---- ccache ----------------------------------------------------------------
# ccache, when it is installed, makes rebuilds after a clean or a branch
# switch fast; it is never required. Paths under the source tree are hashed
# relative to it and the build folder is left out of the hash, so that
# another clone on the same machine (CI's fresh checkout) hits the same cache.
find_program(QOR_CCACHE ccache)
if(QOR_CCACHE AND NOT CMAKE_CXX_COMPILER_LAUNCHER)
  # The g++ trees' precompiled header is cached too (its time stamps and
  # defines are left out of the check). The clang trees (sanitizers) build
  # without one (CMakePresets.json): clang's is made and used through
  # -Xclang options with absolute paths, which ccache hashes as they are, and
  # it records its headers by absolute path, so another clone could neither
  # hit it nor use it. Over the unity batches it saved only 6 CPU-s a tree.
  # Depend mode takes the headers a file read from the compiler's own
  # dependency file, instead of running the preprocessor once more: a miss
  # (a fresh machine) then costs no more than compiling without ccache.
  set(_ccache "${CMAKE_COMMAND}" -E env "CCACHE_BASEDIR=${PROJECT_SOURCE_DIR}" CCACHE_NOHASHDIR=1 CCACHE_DEPEND=1
      "CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime" "${QOR_CCACHE}")
  set(CMAKE_C_COMPILER_LAUNCHER ${_ccache})
  set(CMAKE_CXX_COMPILER_LAUNCHER ${_ccache})
endif()

# ---- unity batches -----------------------------------------------------------
# The Windows and sanitizer trees are unity builds (QOR_UNITY, set by their
# presets): a few files compiled as one parse the shared headers and
# instantiate the shared templates once, which takes from an eighth
# (AddressSanitizer) to nearly half (ThreadSanitizer) off their compile
# time. A unity build can hide a missing #include, so every source of the
# library, the programs and the tools is still compiled alone in one tree:
# the shared ones in the Linux tree, the Windows layer (left out of the
# batches) in the Windows tree. The test files are batched in every tree.
# The batch files include their sources by relative path (CMake's own unity
# build writes absolute ones), so that they read the same in every clone and
# ccache serves them to any clone.
option(QOR_UNITY "Compile the library's and the tests' sources in batches" OFF)

# qor_unity(TARGET BATCH_SIZE [ALWAYS]): with QOR_UNITY (or ALWAYS),
# compiles the target's C++ sources in batches of BATCH_SIZE, except those
# marked SKIP_UNITY_BUILD_INCLUSION or with definitions of their own.
function(qor_unity target batch_size)
  if(NOT QOR_UNITY AND NOT "ALWAYS" IN_LIST ARGN)
    return()
  endif()
  get_target_property(sources ${target} SOURCES)
  set(dir "${CMAKE_CURRENT_BINARY_DIR}/unity/${target}")
  set(batches "")
  set(content "")
  set(count 0)
  set(index 0)
  foreach(source IN LISTS sources)
    get_filename_component(path "${source}" ABSOLUTE BASE_DIR "${CMAKE_CURRENT_SOURCE_DIR}")
    get_source_file_property(skip "${path}" SKIP_UNITY_BUILD_INCLUSION)
    get_source_file_property(definitions "${path}" COMPILE_DEFINITIONS)
    if(NOT path MATCHES "\\.cc$" OR skip OR definitions)
      continue()
    endif()
    file(RELATIVE_PATH relative "${dir}" "${path}")
    string(APPEND content "#include \"${relative}\"\n")
    set_source_files_properties("${path}" PROPERTIES HEADER_FILE_ONLY ON)
    math(EXPR count "${count} + 1")
    if(count EQUAL batch_size)
      file(CONFIGURE OUTPUT "${dir}/batch_${index}.cc" CONTENT "${content}")
      list(APPEND batches "${dir}/batch_${index}.cc")
      math(EXPR index "${index} + 1")
      set(content "")
      set(count 0)
    endif()
  endforeach()
  if(count GREATER 0)
    file(CONFIGURE OUTPUT "${dir}/batch_${index}.cc" CONTENT "${content}")
    list(APPEND batches "${dir}/batch_${index}.cc")
  endif()
  target_sources(${target} PRIVATE ${batches})
endfunction()

# ---- the order of the build --------------------------------------------------
# qor_declare_first(TARGET): declares the executable TARGET, without sources
# yet, before the project's other targets. ninja starts the jobs that are
# ready in the order of its build file, and the test files are the longest
# compiles of every tree: started last, they would leave one core idle at the
# end of each build.
function(qor_declare_first target)
  add_executable(${target})
endfunction()

# ---- test discovery in the sanitizer trees -------------------------------------
# The sanitizer runs start the test binary themselves (scripts/sanitize.sh):
# their trees list its tests when ctest runs, not after every link (three
# runs of an instrumented binary, some 4 s a tree).
set(QOR_TEST_DISCOVERY POST_BUILD)
if(QOR_SANITIZE OR QOR_FUZZ)
  set(QOR_TEST_DISCOVERY PRE_TEST)
endif()

# ---- applied once every target exists -------------------------------------------
function(qor_build_fast)
  # The library's, the runner's and the scenarios' sources in batches of
  # eight (with QOR_UNITY); the Windows layer alone (see above).
  if(QOR_WINDOWS)
    set_source_files_properties(${QOR_PLATFORM_OS_SOURCES} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
  endif()
  qor_unity(qor_common 8)
  qor_unity(qor_runner 8)
  qor_unity(qor_scenarios 8)

  if(NOT BUILD_TESTING)
    return()
  endif()

  # Batches of five make three test compiles of like size, beside
  # runner_test (which keeps a definition of its own). The test files are
  # batched in every tree: each is compiled over the precompiled header
  # anyway, never alone, and a batch of five takes about half the time of
  # its files one by one.
  qor_unity(unit_tests 5 ALWAYS)

  # The tests' own code needs no optimising (the library they test keeps
  # its flags): -O0 compiles them in about half the time of -O3. Not for
  # MinGW: at -O0 every inline function a batch uses is kept as a section
  # of its own (a batch had 16,500), and the PE linker looks a section up by
  # walking the object's list, once per symbol, so the link grows with the
  # square of that count. -O1 inlines most of them away (1,100 sections):
  # the link took 2.7 s instead of 17.7 s, for about 10 s more of compiling
  # spread over both cores.
  if(QOR_WINDOWS)
    target_compile_options(unit_tests PRIVATE -O1)
    # GoogleTest's own code, compiled from its sources for Windows, needs no
    # optimising either.
    target_compile_options(gtest PRIVATE -O0)
  else()
    target_compile_options(unit_tests PRIVATE -O0)
  endif()

  # The headers every test file includes are parsed once per tree, not once
  # per file (GoogleTest alone is a few seconds a file). All are named by
  # include path, never by absolute path, so that the generated header is the
  # same in every clone and ccache reuses its compiled form.
  target_precompile_headers(unit_tests PRIVATE
    <gtest/gtest.h> <atomic> <chrono> <cstdint> <filesystem> <functional> <map> <memory> <mutex> <optional>
    <set> <string> <string_view> <thread> <vector>
    <qor/error.h> <qor/owlery.h> <qor/registry.h> <qor/spool.h> <qor/sync_prompt.h>
    <common/platform/fs.h> <common/platform/system.h> <common/platform/net.h> <common/platform/os_env.h>)

  # ctest -j starts the tests it has seen take longest first, but a fresh
  # build tree has seen none and would start these last (they are defined
  # last), leaving one of them running alone at the end: their usual
  # seconds, as a start.
  set_tests_properties(installed_package_builds PROPERTIES COST 30)
  set_tests_properties(sync_prompt_render_runs PROPERTIES COST 25)
  set_tests_properties(spool_stress PROPERTIES COST 11)
  set_tests_properties(settings_kill PROPERTIES COST 5)
endfunction()
