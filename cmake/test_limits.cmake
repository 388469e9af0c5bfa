# Limits of every test (tests/ and bench/): each has a time limit that fits it
# and a memory cap, so that a fault makes a test fail instead of hanging for
# many minutes or taking the machine's memory. Time limits are for a normal
# build, with room for a busy machine; the sanitizers make a program two to
# four times slower.
set(kavrin_time_factor 1)
if(KAVRIN_SANITIZE)
  set(kavrin_time_factor 4)
endif()
# Address space per test program (and what it runs): 2 GiB, which every test
# passes within and a runaway reaches in seconds. The sanitizers reserve
# terabytes of address space, so there the cap is their own resident-set
# limit, checked by a thread of theirs.
set(KAVRIN_TEST_MEMORY_MIB 2048 CACHE STRING "Memory cap of each test program, in MiB (0: none)")
set(kavrin_test_launcher)
set(kavrin_test_environment)
# ThreadSanitizer's runtime cannot load under an address-space cap either,
# and has no hard limit of its own: there the time limits alone hold.
set(kavrin_thread_sanitized OFF)
if(CMAKE_CXX_FLAGS MATCHES "-fsanitize=thread")
  set(kavrin_thread_sanitized ON)
endif()
if(KAVRIN_TEST_MEMORY_MIB GREATER 0 AND NOT CMAKE_CROSSCOMPILING AND NOT kavrin_thread_sanitized)
  if(KAVRIN_SANITIZE)
    set(kavrin_test_environment ENVIRONMENT_MODIFICATION
        "ASAN_OPTIONS=string_append::hard_rss_limit_mb=${KAVRIN_TEST_MEMORY_MIB}")
  else()
    find_program(KAVRIN_PRLIMIT prlimit)
    if(KAVRIN_PRLIMIT)
      math(EXPR bytes "${KAVRIN_TEST_MEMORY_MIB} * 1024 * 1024")
      set(kavrin_test_launcher ${KAVRIN_PRLIMIT} --as=${bytes} --)
    else()
      message(WARNING "prlimit not found: the test programs run without a memory cap")
    endif()
  endif()
endif()

