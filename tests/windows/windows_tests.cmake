# The tests of a Windows build made on Linux (cmake/mingw-w64-x86_64.cmake):
# the unit tests run as Windows programs under Wine, the end-to-end suite is
# a Python program on this side that runs kavrin.exe under Wine on trees it
# makes, and checks every result on the real files.

# GoogleTest for the target, built from the sources Debian ships.
set(KAVRIN_GTEST_SOURCE /usr/src/googletest/googletest CACHE PATH "GoogleTest sources, built for the Windows tests")
set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
add_subdirectory(${KAVRIN_GTEST_SOURCE} ${CMAKE_CURRENT_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
if(NOT TARGET GTest::gtest)
  add_library(GTest::gtest ALIAS gtest)
  add_library(GTest::gtest_main ALIAS gtest_main)
endif()

# Test programs are whole files too: Wine finds no C++ runtime DLL to load.
add_link_options(-static)

# Wine with a prefix of its own, and one server kept up for the whole run (a
# cold start costs seconds, a warm one a tenth). The prefix is named by a
# directory of the build tree but lives in the temporary directory, where
# uid 65534 can reach it (wine-run.sh); wine_stop removes it.
set(KAVRIN_WINE_DIR ${CMAKE_BINARY_DIR}/wine)
set(kavrin_wine_run ${CMAKE_CURRENT_LIST_DIR}/wine-run.sh)
set(CMAKE_CROSSCOMPILING_EMULATOR ${kavrin_wine_run} ${KAVRIN_WINE_DIR})
set(kavrin_test_properties FIXTURES_REQUIRED wine LABELS windows)

add_test(NAME wine_start COMMAND ${kavrin_wine_run} ${KAVRIN_WINE_DIR} --start)
add_test(NAME wine_stop COMMAND ${kavrin_wine_run} ${KAVRIN_WINE_DIR} --stop)
set_tests_properties(wine_start PROPERTIES FIXTURES_SETUP wine TIMEOUT 300 LABELS windows)
set_tests_properties(wine_stop PROPERTIES FIXTURES_CLEANUP wine TIMEOUT 60 LABELS windows)

# The Linux kavrin whose output the Windows one must match. Empty: the
# suite's setup builds one from these sources in the build tree.
set(KAVRIN_LINUX_BINARY "" CACHE FILEPATH "A Linux kavrin built from the same sources, for comparison")

function(kavrin_windows_e2e)
  find_package(Python3 REQUIRED COMPONENTS Interpreter)
  set(linux_kavrin ${KAVRIN_LINUX_BINARY})
  set(fixtures wine)
  if(NOT linux_kavrin)
    set(linux_build ${CMAKE_BINARY_DIR}/linux-kavrin)
    set(linux_kavrin ${linux_build}/kavrin)
    # A native configure of the same sources: only the program, no tests.
    add_test(NAME linux_kavrin_build
      COMMAND ${CMAKE_COMMAND} -E env --unset=CC --unset=CXX
              sh -c "${CMAKE_COMMAND} -S ${PROJECT_SOURCE_DIR} -B ${linux_build} -G Ninja -DBUILD_TESTING=OFF >/dev/null && ${CMAKE_COMMAND} --build ${linux_build} --target kavrin")
    set_tests_properties(linux_kavrin_build PROPERTIES FIXTURES_SETUP linux_kavrin TIMEOUT 600 LABELS windows)
    list(APPEND fixtures linux_kavrin)
  endif()
  add_test(NAME wine_e2e
    COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_SOURCE_DIR}/windows/wine_e2e.py
            --kavrin-exe $<TARGET_FILE:kavrin> --linux-kavrin ${linux_kavrin}
            --wine-run ${kavrin_wine_run} --wine-dir ${KAVRIN_WINE_DIR})
  set_tests_properties(wine_e2e PROPERTIES FIXTURES_REQUIRED "${fixtures}" TIMEOUT 900 LABELS windows)
  # The same random trees on both builds: a few hundred, a quarter of a
  # second each (half a second on a busy machine). KAVRIN_WINE_DIFF_SEED
  # and KAVRIN_WINE_DIFF_TREES in the environment replay one case or run more.
  add_test(NAME wine_diff
    COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_SOURCE_DIR}/windows/wine_diff.py
            --kavrin-exe $<TARGET_FILE:kavrin> --linux-kavrin ${linux_kavrin}
            --wine-run ${kavrin_wine_run} --wine-dir ${KAVRIN_WINE_DIR})
  set_tests_properties(wine_diff PROPERTIES FIXTURES_REQUIRED "${fixtures}" TIMEOUT 600 LABELS windows)
  # The tests that need a real Windows machine (links, very long paths,
  # read-only directories): never run under Wine, which follows links.
  add_test(NAME windows_only_e2e
    COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_SOURCE_DIR}/windows/windows_only_e2e.py $<TARGET_FILE:kavrin>)
  set_tests_properties(windows_only_e2e PROPERTIES LABELS windows-machine DISABLED ON)
endfunction()
