# Small helpers shared by the folders' CMakeLists.

# korva_add_gtest(NAME SOURCES... LIBS ... [ENV ...] [X11_TESTS FILTER]): one GoogleTest
# executable, registered test by test. Every test run gets a private registry directory
# (KORVA_REGISTRY) so that no test sees the user's registry or another test's keys. Windows are
# drawn offscreen, except for the tests that X11_TESTS (a gtest filter) names: they need a real
# X server (foreign windows, a PDF reader), and run together as one more test under an Xvfb of
# their own (xvfb-run) with Qt on xcb.
include(GoogleTest)
function(korva_add_gtest name)
  cmake_parse_arguments(ARG "" "X11_TESTS" "SOURCES;LIBS;ENV;PROPERTIES" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
  # The environment reaches each test through env(1) in front of the test program:
  # gtest_discover_tests flattens a list-valued ENVIRONMENT property, so all but its first entry
  # would be lost. A later entry overrides an earlier one of the same name.
  set(environment QT_QPA_PLATFORM=offscreen LD_LIBRARY_PATH=${CMAKE_BINARY_DIR}/bin/fixtures
                  LSAN_OPTIONS=suppressions=${PROJECT_SOURCE_DIR}/tests/lsan.supp)
  # Tests of the RPC layer run NTLM exchanges in gss-ntlmssp, whose own leaks tests/lsan.supp
  # names by library. The sanitizer sees the library in a leak's stack only when it records whole
  # stacks: OpenSSL, where those blocks are allocated, keeps no frame pointers.
  if(ARG_LIBS MATCHES "korvarpc")
    list(APPEND environment ASAN_OPTIONS=fast_unwind_on_malloc=0)
  endif()
  list(APPEND environment ${ARG_ENV})
  set_target_properties(${name} PROPERTIES CROSSCOMPILING_EMULATOR "env;${environment}")
  if(ARG_X11_TESTS)
    gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 TEST_FILTER "-${ARG_X11_TESTS}")
    add_test(NAME ${name}.x11
             COMMAND xvfb-run -a env ${environment} QT_QPA_PLATFORM=xcb $<TARGET_FILE:${name}>
                     --gtest_filter=${ARG_X11_TESTS})
  elseif(ARG_PROPERTIES)
    gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES ${ARG_PROPERTIES})
  else()
    gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60)
  endif()
endfunction()

# Adds each folder that has a CMakeLists.txt.
macro(korva_add_subdirectories)
  foreach(dir ${ARGN})
    if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${dir}/CMakeLists.txt)
      add_subdirectory(${dir})
    endif()
  endforeach()
endmacro()

# korva_add_string_library(<target> NAME <libname> [DIR <subdir>] SOURCES ...): a string-resource
# library lib<libname>.so (e.g. NAME qnstring7 for "QNSTRING7.DLL") whose source defines its
# table with KORVA_STRING_TABLE (platform/kernel/string_table.h). It lands in bin/fixtures/<DIR>,
# or in bin/ itself when DIR is empty, where the dynamic loader can find it by bare name.
# "TARGET <target>" may be written in place of the plain target name.
function(korva_add_string_library target)
  set(args ${ARGN})
  if(target STREQUAL "TARGET")
    list(POP_FRONT args target)
  endif()
  cmake_parse_arguments(ARG "" "NAME;DIR" "SOURCES" ${args})
  if(NOT ARG_NAME OR NOT ARG_SOURCES)
    message(FATAL_ERROR "korva_add_string_library(${target}): NAME and SOURCES are required")
  endif()
  if(ARG_DIR)
    set(output ${CMAKE_BINARY_DIR}/bin/fixtures/${ARG_DIR})
  else()
    set(output ${CMAKE_BINARY_DIR}/bin)
  endif()
  add_library(${target} MODULE ${ARG_SOURCES})
  target_include_directories(${target} PRIVATE ${PROJECT_SOURCE_DIR})
  set_target_properties(${target} PROPERTIES
    OUTPUT_NAME ${ARG_NAME}
    PREFIX "lib"
    SUFFIX ".so"
    LIBRARY_OUTPUT_DIRECTORY ${output})
  # A string library of the product (not a test fixture) is installed where the programs find it.
  if(NOT ARG_DIR)
    korva_install_library(${target})
  endif()
endfunction()

# Installation. The programs go to bin/; everything they load (the platform libraries, the block
# library, the server modules, the string libraries, korva's dialog host) goes to one private
# folder lib/korva/, found through run paths relative to the installed file, so any prefix works.
# The string libraries are found by bare name through the run path of libkorvakernel.so, which
# loads them, and the block library by bare name through korva's own run path.
include(GNUInstallDirs)
set(KORVA_INSTALL_LIBDIR ${CMAKE_INSTALL_LIBDIR}/korva)
file(RELATIVE_PATH KORVA_BIN_TO_LIBDIR ${CMAKE_INSTALL_FULL_BINDIR}
     ${CMAKE_INSTALL_FULL_LIBDIR}/korva)

# korva_install_program(<target>...): programs in bin/ that find lib/korva/.
function(korva_install_program)
  set_target_properties(${ARGN} PROPERTIES INSTALL_RPATH "$ORIGIN/${KORVA_BIN_TO_LIBDIR}")
  install(TARGETS ${ARGN} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
endfunction()

# korva_install_library(<target>...): shared libraries or modules in lib/korva/ that find their
# neighbours there.
function(korva_install_library)
  set_target_properties(${ARGN} PROPERTIES INSTALL_RPATH "$ORIGIN")
  install(TARGETS ${ARGN} LIBRARY DESTINATION ${KORVA_INSTALL_LIBDIR})
endfunction()
