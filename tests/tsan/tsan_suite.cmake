# The ThreadSanitizer runs (KAVRIN_TSAN_SUITE, in a build whose C and C++
# flags and link flags carry -fsanitize=thread): `ctest -L tsan`, or
# `ctest --preset tsan`, as .ci/run does. Included by tests/CMakeLists.txt.
#
# The walk runs on a thread of its own (its stack is as deep as the host
# allows), signals are caught beside it, and a removing run that names no
# entry hands directories to worker threads. Built with the sanitizer: kavrin,
# and kavrin_eager, which hands work to its workers at every chance (2
# workers, about 2 directories outstanding), so that small trees reach every
# way the walk and the workers meet; and the platform's unit tests, whose
# workers' tests run against each of the three platforms. The end-to-end
# and differential test programs, the shim they preload and the reference
# program are built without it, as in the normal build: they are not what
# is under test, and a sanitized shim would bring the sanitizer's runtime
# into every program it is preloaded into.
if(NOT CMAKE_CXX_FLAGS MATCHES "-fsanitize=thread" OR NOT CMAKE_C_FLAGS MATCHES "-fsanitize=thread"
   OR NOT CMAKE_EXE_LINKER_FLAGS MATCHES "-fsanitize=thread")
  message(FATAL_ERROR "KAVRIN_TSAN_SUITE needs -fsanitize=thread in CMAKE_C_FLAGS, CMAKE_CXX_FLAGS "
                      "and CMAKE_EXE_LINKER_FLAGS (cmake --preset tsan)")
endif()

foreach(target e2e_tests diff_tests kavrin_e2e_shim)
  target_compile_options(${target} PRIVATE -fno-sanitize=thread)
  target_link_options(${target} PRIVATE -fno-sanitize=thread)
endforeach()

# The reference too, with unsanitized copies of its libraries: it is what
# the sanitized programs are compared with, and sanitized it would double
# the time of the differential runs.
get_target_property(reference_libraries kavrin_reference LINK_LIBRARIES)
set(unsanitized_libraries)
foreach(library IN LISTS reference_libraries)
  if(TARGET ${library})
    kavrin_library_variant(${library}_unsanitized OF ${library} COMPILE_OPTIONS -fno-sanitize=thread)
    list(APPEND unsanitized_libraries ${library}_unsanitized)
  else()
    list(APPEND unsanitized_libraries ${library})
  endif()
endforeach()
set_property(TARGET kavrin_reference PROPERTY LINK_LIBRARIES ${unsanitized_libraries})
target_compile_options(kavrin_reference PRIVATE -fno-sanitize=thread)
target_link_options(kavrin_reference PRIVATE -fno-sanitize=thread)

# KAVRIN_SHIM_SIGNAL_FROM_WALK: see tests/e2e/shim.c; the sanitizer may hold a
# signal sent from a worker until the run has ended.
set(tsan_environment TSAN_OPTIONS=halt_on_error=1 KAVRIN_SHIM_SIGNAL_FROM_WALK=1)
set(tsan_programs kavrin kavrin_eager kavrin_reference kavrin_e2e_shim e2e_tests diff_tests)

# The workers' unit tests: the suites of workers_test.cpp and of whatever is
# in the workers folder, run from each of the three platform test programs
# (the platform as shipped, the reference, the eager one). The programs are
# run once each, with a filter, as they share helpers across their files.
file(GLOB_RECURSE tsan_worker_tests CONFIGURE_DEPENDS
  ${CMAKE_CURRENT_SOURCE_DIR}/platform/posix/workers_test.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/platform/posix/workers/*_test.cpp)
set(tsan_worker_suites)
foreach(source IN LISTS tsan_worker_tests)
  file(STRINGS ${source} lines REGEX "^[ \t]*(TYPED_)?TEST(_F|_P)?\\([ \t]*[A-Za-z_0-9]+")
  foreach(line IN LISTS lines)
    string(REGEX REPLACE "^[ \t]*(TYPED_)?TEST(_F|_P)?\\([ \t]*([A-Za-z_0-9]+).*" "\\3" suite "${line}")
    # A parameterized suite's tests are named Prefix/Suite.Test/N.
    list(APPEND tsan_worker_suites "${suite}.*" "*/${suite}.*")
  endforeach()
endforeach()
list(REMOVE_DUPLICATES tsan_worker_suites)
if(NOT tsan_worker_suites)
  message(FATAL_ERROR "KAVRIN_TSAN_SUITE: no workers' tests found in tests/platform/posix")
endif()
list(JOIN tsan_worker_suites ":" tsan_worker_filter)
foreach(program IN ITEMS platform_tests platform_reference_tests platform_eager_tests)
  add_test(NAME tsan:workers:${program} COMMAND ${program} --gtest_filter=${tsan_worker_filter})
  set_tests_properties(tsan:workers:${program} PROPERTIES LABELS tsan TIMEOUT 600
    ENVIRONMENT "${tsan_environment}")
  list(APPEND tsan_programs ${program})
endforeach()

# The end-to-end and differential suites run once with each program as the
# one under test (the interruption tests run the eager one either way).
# Left out: the tests that limit the address space (the sanitizer's runtime
# cannot load under them) and the deep chains (too slow under it). The
# sanitizer runs a signal's handler only once the call it came in has
# returned, and a write to a full pipe does not return: the test of a second
# signal during a stop that waits to write cannot run under it.
set(tsan_e2e_skip
  "Slow*:DepthTest.*:Exactness.DirectoryTooLargeForMemory*:InterruptTest.SecondSignalDuringTheStopEndsTheProcessAtOnce")
# Three tests act on the Nth call of the run or on a directory the walk has
# yet to come to, which in the eager program is a worker's at once: two make
# the Nth read or removal fail (the worker then leaves that directory to the
# walk, whose own call succeeds), and one swaps a directory for a link while
# the walk is in its sibling (the eager workers have removed it by then).
# They run against kavrin only; the workers' own swap test is a unit test.
set(tsan_eager_skip
  "Faults.EntriesRemovedDuringTheWalk*:Faults.DirectoryWhoseReadingFails*:TreeOps.DirectorySwappedForLinkMidRun*")
# The random trees are fewer than in the normal run (a sanitized kavrin
# starts several times slower), the workers' removals slowed as in
# diff_eager.
set(tsan_diff_environment KAVRIN_DIFF_TREES=150 KAVRIN_DIFF_SLOW_OTHERS=1000)
foreach(program IN ITEMS kavrin kavrin_eager)
  set(skip ${tsan_e2e_skip})
  if(program STREQUAL "kavrin_eager")
    string(APPEND skip ":${tsan_eager_skip}")
  endif()
  set(under_test KAVRIN_E2E_BINARY=$<TARGET_FILE:${program}> ${tsan_environment})
  add_test(NAME tsan:e2e:${program} COMMAND e2e_tests --gtest_filter=-${skip})
  set_tests_properties(tsan:e2e:${program} PROPERTIES LABELS tsan TIMEOUT 1800
    ENVIRONMENT "${under_test};KAVRIN_EAGER_BINARY=$<TARGET_FILE:kavrin_eager>")
  add_test(NAME tsan:diff:${program} COMMAND diff_tests
    --gtest_filter=Differential.FastBuildMatchesTheReferenceOnRandomTrees)
  set_tests_properties(tsan:diff:${program} PROPERTIES LABELS tsan TIMEOUT 1800
    ENVIRONMENT "${under_test};${tsan_diff_environment}")
  # Listings without types: workers type them a slice at a time and hand
  # out subdirectories while the files of each slice go.
  add_test(NAME tsan:diff_untyped:${program} COMMAND diff_tests
    --gtest_filter=Differential.FastBuildMatchesTheReferenceOnRandomTrees:LargeDirectory.*)
  set_tests_properties(tsan:diff_untyped:${program} PROPERTIES LABELS tsan TIMEOUT 1800
    ENVIRONMENT "${under_test};${tsan_diff_environment};KAVRIN_DIFF_NO_TYPES=1;KAVRIN_DIFF_SEED=7000")
  # Read-only trees: workers open directories up, and put back those that stay.
  add_test(NAME tsan:diff_read_only:${program} COMMAND diff_tests
    --gtest_filter=Differential.FastBuildMatchesTheReferenceOnRandomTrees)
  set_tests_properties(tsan:diff_read_only:${program} PROPERTIES LABELS tsan TIMEOUT 1800
    ENVIRONMENT "${under_test};${tsan_diff_environment};KAVRIN_DIFF_READ_ONLY=1")
endforeach()

# What the tsan runs need, and no more: `cmake --build --preset tsan`.
add_custom_target(tsan_suite)
add_dependencies(tsan_suite ${tsan_programs})
