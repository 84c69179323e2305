# Shared build settings for the project's own targets.

set(VX_WARNINGS -Wall -Wextra -Werror)
# GCC 12's flow-based warnings misfire inside the standard library at -O2 (std::string copies);
# they stay warnings there, not build failures.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  list(APPEND VX_WARNINGS -Wno-error=restrict -Wno-error=maybe-uninitialized
       -Wno-error=stringop-overflow -Wno-error=array-bounds -Wno-error=free-nonheap-object)
endif()
set(VX_COMMON_FLAGS -fno-omit-frame-pointer)
set(VX_COMMON_LINK -Wl,--build-id)
# Debug sections are written compressed, in objects and in programs: every test program carries
# the debug facts of all it links, and uncompressed the builds that scripts/test makes need over
# 40 GB. Debuggers and the sanitizers' symbolizers read them compressed; the crash engine reads
# only .eh_frame, which stays as it is.
include(CheckCXXSourceCompiles)
set(CMAKE_REQUIRED_FLAGS "-gz=zlib -Wl,--compress-debug-sections=zlib")
check_cxx_source_compiles("int main() { return 0; }" VX_HAVE_COMPRESSED_DEBUG)
unset(CMAKE_REQUIRED_FLAGS)
if(VX_HAVE_COMPRESSED_DEBUG)
  list(APPEND VX_COMMON_FLAGS -gz=zlib)
  list(APPEND VX_COMMON_LINK -Wl,--compress-debug-sections=zlib)
endif()
# Position-independent programs carry one relocation per pointer in their data; packed, the
# sanitizer builds' programs lose a third of their size and every program starts with less to
# relocate. The loader (glibc 2.36 and later) applies them as before.
set(CMAKE_REQUIRED_FLAGS "-Wl,-z,pack-relative-relocs")
check_cxx_source_compiles("int main() { return 0; }" VX_HAVE_PACKED_RELOCS)
unset(CMAKE_REQUIRED_FLAGS)
if(VX_HAVE_PACKED_RELOCS)
  list(APPEND VX_COMMON_LINK -Wl,-z,pack-relative-relocs)
endif()

if(VX_SANITIZE)
  list(APPEND VX_COMMON_FLAGS -fsanitize=address,undefined -fno-sanitize-recover=undefined)
  list(APPEND VX_COMMON_LINK -fsanitize=address,undefined)
endif()

# ThreadSanitizer, for the tests that share state between threads (those labelled `tsan`, built
# together by the target `tsan_tests`). It cannot be combined with AddressSanitizer. The crash
# engine's own tests (signal handlers and throw entry of their own) stay out; the tests that start
# the local service are in, those whose children crash too.
option(VX_TSAN "Build with ThreadSanitizer (build the target tsan_tests, run ctest -L tsan)" OFF)
if(VX_TSAN)
  if(VX_SANITIZE OR VX_FUZZ)
    message(FATAL_ERROR "VX_TSAN cannot be combined with VX_SANITIZE or VX_FUZZ")
  endif()
  list(APPEND VX_COMMON_FLAGS -fsanitize=thread)
  list(APPEND VX_COMMON_LINK -fsanitize=thread)
  # GCC warns at every standalone fence that ThreadSanitizer does not model it. The fences are in
  # the crash-time code (memory entries, the report writer), which the tests run here never race.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    list(APPEND VX_WARNINGS -Wno-tsan)
  endif()
endif()

add_compile_options(${VX_COMMON_FLAGS})
add_link_options(${VX_COMMON_LINK})

find_package(Threads REQUIRED)
find_package(PkgConfig REQUIRED)

# vx_library(NAME <target> [SOURCES ...] [PUBLIC ...] [PRIVATE ...])
# One library per folder; its public include root is the project root, so
# includes read "platform/foundation/DispatchQueue.h".
function(vx_library)
  cmake_parse_arguments(A "" "NAME" "SOURCES;PUBLIC;PRIVATE" ${ARGN})
  add_library(${A_NAME} STATIC ${A_SOURCES})
  target_include_directories(${A_NAME} PUBLIC ${PROJECT_SOURCE_DIR} ${PROJECT_BINARY_DIR}/generated)
  target_compile_options(${A_NAME} PRIVATE $<$<COMPILE_LANGUAGE:CXX,C>:${VX_WARNINGS}>)
  target_link_libraries(${A_NAME} PUBLIC ${A_PUBLIC} PRIVATE ${A_PRIVATE})
endfunction()

# vx_add_test(NAME <program> COMMAND ... LABELS ... [ENV ...] [PROPERTIES ...])
# Registers a test program with ctest. A program whose tests are independent and slow together
# is split: with VX_TEST_SHARDS_<program> set to N (tests/CMakeLists.txt), it becomes the ctest
# tests <program>_shard0 .. <program>_shard<N-1>, each running every N-th of its tests (the
# GoogleTest sharding variables), so ctest -j runs them side by side; new tests spread by themselves.
# With VX_TEST_COST_<program> set to the seconds it takes (tests/CMakeLists.txt), ctest starts it
# (each shard with its share) before the cheaper ones when it has no times of an earlier run, so
# a long program never starts last and runs on alone at the end.
function(vx_add_test)
  cmake_parse_arguments(A "" "NAME" "COMMAND;LABELS;ENV;PROPERTIES" ${ARGN})
  set(count "${VX_TEST_SHARDS_${A_NAME}}")
  set(cost "${VX_TEST_COST_${A_NAME}}")
  set(names)
  if(NOT count)
    add_test(NAME ${A_NAME} COMMAND ${A_COMMAND})
    set_tests_properties(${A_NAME} PROPERTIES LABELS "${A_LABELS}" ENVIRONMENT "${A_ENV}" ${A_PROPERTIES})
    if(cost)
      set_tests_properties(${A_NAME} PROPERTIES COST ${cost})
    endif()
    set(names ${A_NAME})
  else()
    math(EXPR last "${count} - 1")
    foreach(index RANGE ${last})
      set(name ${A_NAME}_shard${index})
      add_test(NAME ${name} COMMAND ${A_COMMAND})
      set_tests_properties(${name} PROPERTIES LABELS "${A_LABELS}"
        ENVIRONMENT "${A_ENV};GTEST_TOTAL_SHARDS=${count};GTEST_SHARD_INDEX=${index}" ${A_PROPERTIES})
      if(cost)
        math(EXPR share "(${cost} + ${count} - 1) / ${count}")
        set_tests_properties(${name} PROPERTIES COST ${share})
      endif()
      list(APPEND names ${name})
    endforeach()
  endif()
  set_property(GLOBAL PROPERTY VX_CTEST_NAMES_${A_NAME} ${names})
  vx_record_test_targets("${names}" ${A_COMMAND} ${A_ENV})
endfunction()

# The build targets each test runs, so that a run of some tests (scripts/test -L <label> or
# -R <regex>) builds only those: <build>/test-targets.txt, written once configuring is over, holds
# one line per ctest test, its name and then its targets. A test's targets are the words of its
# command and environment that name a target or hold $<TARGET_FILE:target>; what those programs
# start besides comes with them (add_dependencies).
function(vx_record_test_targets tests)
  set(targets)
  foreach(word IN LISTS ARGN)
    if(TARGET "${word}")
      list(APPEND targets "${word}")
    endif()
    string(REGEX MATCHALL "\\$<TARGET_FILE:[^>]+>" files "${word}")
    foreach(file IN LISTS files)
      string(REGEX REPLACE "^\\$<TARGET_FILE:(.+)>$" "\\1" target "${file}")
      list(APPEND targets "${target}")
    endforeach()
  endforeach()
  list(REMOVE_DUPLICATES targets)
  list(JOIN targets " " line)
  foreach(test IN LISTS tests)
    set_property(GLOBAL APPEND PROPERTY VX_TEST_TARGET_LINES "${test} ${line}")
  endforeach()
endfunction()

function(vx_write_test_targets)
  get_property(lines GLOBAL PROPERTY VX_TEST_TARGET_LINES)
  list(JOIN lines "\n" text)
  file(CONFIGURE OUTPUT ${PROJECT_BINARY_DIR}/test-targets.txt CONTENT "${text}\n" @ONLY)
endfunction()
cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL vx_write_test_targets)

# vx_tsan_test(<test>): a test named in VX_TSAN_TESTS (set by a tests/ folder for the folders
# below it) also carries the label `tsan` and is built by the target `tsan_tests`.
# A report fails the test: the program's exit status (ThreadSanitizer's exitcode, 66, when it
# reported) and, for the programs a test starts, the report in the test's output. The tests fork
# children that start threads (the local service, the program's second launch): die_after_fork=0.
# The suppressions name only libraries built without ThreadSanitizer (tests/tsan.supp says why).
set(VX_TSAN_OPTIONS "TSAN_OPTIONS=second_deadlock_stack=1:history_size=4:die_after_fork=0:exitcode=66:suppressions=${PROJECT_SOURCE_DIR}/tests/tsan.supp")
function(vx_tsan_test name)
  if(NOT name IN_LIST VX_TSAN_TESTS)
    return()
  endif()
  if(NOT TARGET tsan_tests)
    add_custom_target(tsan_tests)
  endif()
  add_dependencies(tsan_tests ${name})
  get_property(tests GLOBAL PROPERTY VX_CTEST_NAMES_${name})
  set_property(TEST ${tests} APPEND PROPERTY LABELS tsan)
  set_property(TEST ${tests} APPEND PROPERTY ENVIRONMENT ${VX_TSAN_OPTIONS})
  if(VX_TSAN)
    set_property(TEST ${tests} APPEND PROPERTY FAIL_REGULAR_EXPRESSION "WARNING: ThreadSanitizer:")
  endif()
  set_property(GLOBAL APPEND PROPERTY VX_TSAN_TESTS_FOUND ${name})
endfunction()

# vx_check_tsan_tests(): in a ThreadSanitizer build, every name in VX_TSAN_TESTS became a test,
# so a renamed test cannot leave the set unnoticed.
function(vx_check_tsan_tests)
  if(NOT VX_TSAN)
    return()
  endif()
  get_property(found GLOBAL PROPERTY VX_TSAN_TESTS_FOUND)
  foreach(name IN LISTS VX_TSAN_TESTS)
    if(NOT name IN_LIST found)
      message(FATAL_ERROR "VX_TSAN_TESTS names ${name}, which is no test")
    endif()
  endforeach()
endfunction()

# vx_test(NAME <exe> LABEL <top folder> SOURCES ... [LIBS ...] [ENV ...] [NO_MAIN])
# The shared main (tests/support/TestMain.cpp) points the XDG folders at a fresh temporary
# folder per process, so no test reads or writes the user's own files, and ends the background
# work (platform/foundation/BackgroundWork.h) before the libraries' exit handlers run.
# Every test carries the ctest label of its top folder so an area runs alone with ctest -L.
find_package(GTest REQUIRED)
function(vx_test)
  cmake_parse_arguments(A "NO_MAIN" "NAME;LABEL;TIMEOUT" "SOURCES;LIBS;ENV;PROPERTIES" ${ARGN})
  add_executable(${A_NAME} ${A_SOURCES})
  target_include_directories(${A_NAME} PRIVATE ${PROJECT_SOURCE_DIR} ${PROJECT_SOURCE_DIR}/tests)
  target_compile_options(${A_NAME} PRIVATE ${VX_WARNINGS})
  target_link_libraries(${A_NAME} PRIVATE ${A_LIBS} GTest::gtest GTest::gmock Threads::Threads)
  if(NOT A_TIMEOUT)
    set(A_TIMEOUT 300)
  endif()
  vx_add_test(NAME ${A_NAME} COMMAND ${A_NAME} ENV VX_TEST=1 VX_KEYCHAIN_BACKEND=file ${A_ENV}
    LABELS ${A_LABEL} PROPERTIES TIMEOUT ${A_TIMEOUT} ${A_PROPERTIES})
  vx_tsan_test(${A_NAME})
  if(NOT TARGET vx_test_main)
    add_library(vx_test_main STATIC ${PROJECT_SOURCE_DIR}/tests/support/TestMain.cpp)
    target_include_directories(vx_test_main PUBLIC ${PROJECT_SOURCE_DIR} ${PROJECT_SOURCE_DIR}/tests)
    target_link_libraries(vx_test_main PUBLIC GTest::gtest PRIVATE vx_platform_foundation)
  endif()
  if(NOT A_NO_MAIN)
    target_link_libraries(${A_NAME} PRIVATE vx_test_main)
  endif()
endfunction()

# vx_bench(NAME <exe> SOURCES ... [LIBS ...])
find_package(benchmark QUIET)
function(vx_bench)
  cmake_parse_arguments(A "" "NAME" "SOURCES;LIBS" ${ARGN})
  if(NOT benchmark_FOUND)
    return()
  endif()
  add_executable(${A_NAME} ${A_SOURCES})
  target_include_directories(${A_NAME} PRIVATE ${PROJECT_SOURCE_DIR})
  target_link_libraries(${A_NAME} PRIVATE ${A_LIBS} benchmark::benchmark Threads::Threads)
  set_target_properties(${A_NAME} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/bench-bin)
endfunction()

# vx_test_folder(LABEL <label> PREFIX <name prefix> LIBS ... [ENV ...])
# Every *Test.cpp in the calling folder becomes its own test program, so a test that does not
# build yet never holds back its neighbours.
function(vx_test_folder)
  cmake_parse_arguments(A "" "LABEL;PREFIX;TIMEOUT" "LIBS;ENV;EXTRA_SOURCES" ${ARGN})
  file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*Test.cpp)
  foreach(test IN LISTS tests)
    get_filename_component(base ${test} NAME_WE)
    vx_test(NAME ${A_PREFIX}_${base} LABEL ${A_LABEL} SOURCES ${test} ${A_EXTRA_SOURCES}
            LIBS ${A_LIBS} ENV ${A_ENV} TIMEOUT ${A_TIMEOUT})
  endforeach()
endfunction()

# vx_add_subfolders(): adds every direct subfolder of the calling folder that has a
# CMakeLists.txt, so a new area or library adds its tests without editing its parent's list.
function(vx_add_subfolders)
  file(GLOB subdirs LIST_DIRECTORIES true CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*)
  foreach(dir IN LISTS subdirs)
    if(IS_DIRECTORY ${dir} AND EXISTS ${dir}/CMakeLists.txt)
      add_subdirectory(${dir})
    endif()
  endforeach()
endfunction()
include(${CMAKE_CURRENT_LIST_DIR}/Fuzzing.cmake)
# Which folders each folder may use (cmake/layers.txt): links are checked when configuring ends,
# includes by the test tools_layer_includes.
include(${CMAKE_CURRENT_LIST_DIR}/Layers.cmake)
