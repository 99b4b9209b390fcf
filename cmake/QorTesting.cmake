# Helpers shared by every test and fuzz folder.
#
# qor_add_gtest(<name> SOURCES ... [LIBS ...] [TIMEOUT s] [LABELS ...]
#               [RESOURCE_LOCK lock...] [REALTIME filter] [RUN_SERIAL]
#               [ONLY filter])
#   A GoogleTest program in <build folder>/bin; every test case runs as its own ctest
#   entry (and so in its own process, with fresh process-wide state).
#   Every case is labelled (cmake/QorTestLabels.cmake): with its library (the
#   folder under tests/), `realtime` when it takes the realtime lock, `server`
#   when it starts a server, and the LABELS given; `ctest -L Tidewire` runs
#   one library's tests, `ctest -LE "realtime|server"` the fast ones.
#   Tests whose outcome depends on real time (pacing, capture of the audio
#   device, live latency, publisher restarts) take RESOURCE_LOCK realtime, so
#   that ctest never runs two of them at once: the whole program's tests, or
#   with REALTIME only those its GoogleTest filter selects (for example
#   "Suite.Case:Other*"); RUN_SERIAL runs the program's tests with nothing
#   else beside them. ONLY keeps the program's tests that the GoogleTest
#   filter selects (a program shared with another suite, run in part).
# qor_add_fuzzer(<name> SOURCES ... [LIBS ...] [INCLUDES ...] [CORPUS dir]
#                [SEED_SCRIPT script] [SECONDS s])
#   A libFuzzer target (clang, address sanitizer builds only) with two ctest
#   entries: <name>.replay runs the committed corpus, <name>.run fuzzes for a
#   few seconds starting from a copy of it in the build tree. Our own static
#   and object libraries among LIBS (and theirs, all the way down) are linked
#   as coverage twins: the same code compiled with -fsanitize=fuzzer-no-link,
#   so libFuzzer sees the branches of what it feeds, while the libraries and
#   the test programs stay built without it. SEED_SCRIPT: a bash script
#   run at build time with a folder to write seeds into (media made by the
#   ffmpeg command line, say), which both entries use beside the committed
#   corpus.

# ThreadSanitizer's suppressions of the project, for the test programs and
# for the programs they start (tests/support's process launcher).
set(QOR_TSAN_SUPPRESSIONS_FILE ${CMAKE_SOURCE_DIR}/tests/support/tsan.supp)

set(QOR_TEST_ENV
  "QOR_SOURCE_DIR=${CMAKE_SOURCE_DIR}"
  "QOR_BUILD_DIR=${CMAKE_BINARY_DIR}"
  "QOR_FIXTURE_DIR=${CMAKE_BINARY_DIR}/fixtures"
  "UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1"
  # intercept_tls_get_addr=0: GCC 12's runtime takes a dynamic TLS block
  # whose start lies 16 bytes into a page for one with a pre-2.25 glibc
  # header and reads a length from before it; the leak check's tracer then
  # dies with SIGSEGV at exit now and then, after the test has passed.
  "ASAN_OPTIONS=detect_leaks=1:abort_on_error=0:intercept_tls_get_addr=0"
  "TSAN_OPTIONS=suppressions=${QOR_TSAN_SUPPRESSIONS_FILE}"
)

# The library label of a test defined in the current folder: the folder
# under tests/ it lies in (empty outside tests/).
function(_qor_library_label out)
  file(RELATIVE_PATH rel ${CMAKE_SOURCE_DIR}/tests ${CMAKE_CURRENT_SOURCE_DIR})
  if(rel MATCHES "^\\.\\." OR rel STREQUAL "")
    set(${out} "" PARENT_SCOPE)
    return()
  endif()
  string(REGEX REPLACE "/.*" "" library "${rel}")
  set(${out} "${library}" PARENT_SCOPE)
endfunction()

# After a discovery of <target> whose names go to <list>: ctest labels each
# of them with <labels> (and `server` where it applies) once it has read
# GoogleTest's list.
function(_qor_label_discovered target list labels)
  get_target_property(sources ${target} SOURCES)
  set(absolute "")
  foreach(source IN LISTS sources)
    if(source MATCHES "\\$<")
      continue()
    endif()
    get_filename_component(path "${source}" ABSOLUTE BASE_DIR ${CMAKE_CURRENT_SOURCE_DIR})
    list(APPEND absolute "${path}")
  endforeach()
  set(script "${CMAKE_CURRENT_BINARY_DIR}/${list}_labels.cmake")
  file(WRITE "${script}"
    "include(\"${CMAKE_SOURCE_DIR}/cmake/QorTestLabels.cmake\")\n"
    "qor_label_tests(\"\${${list}}\" \"${labels}\" \"${absolute}\")\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${script}")
endfunction()

function(qor_add_gtest name)
  cmake_parse_arguments(ARG "RUN_SERIAL" "TIMEOUT;REALTIME;ONLY" "SOURCES;LIBS;LABELS;RESOURCE_LOCK" ${ARGN})
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 120)
  endif()
  _qor_library_label(library)
  set(labels ${library} ${ARG_LABELS})
  set(extra_props "")
  if(ARG_RESOURCE_LOCK)
    list(APPEND extra_props RESOURCE_LOCK "${ARG_RESOURCE_LOCK}")
  endif()
  if(ARG_RUN_SERIAL)
    list(APPEND extra_props RUN_SERIAL TRUE)
  endif()
  if(NOT WIN32)
    find_package(GTest REQUIRED)
  endif()
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE qor_testsupport GTest::gtest GTest::gmock GTest::gtest_main ${ARG_LIBS})
  # Sanitizer options travel inside the program; the folders come from the
  # configure-time defaults of qor_testsupport (the discovered tests'
  # properties cannot carry a list of environment entries).
  target_sources(${name} PRIVATE ${CMAKE_SOURCE_DIR}/tests/support/sanitizer_defaults.cpp)
  target_compile_definitions(${name} PRIVATE
    QOR_TSAN_SUPPRESSIONS="${QOR_TSAN_SUPPRESSIONS_FILE}")
  include(GoogleTest)
  # Windows programs are listed through Wine when ctest starts, not at build
  # time, so a build needs neither Wine nor a display.
  if(WIN32)
    set(discovery DISCOVERY_MODE PRE_TEST)
  else()
    set(discovery "")
  endif()
  set(lockLabels ${labels})
  if("realtime" IN_LIST ARG_RESOURCE_LOCK)
    list(APPEND lockLabels realtime)
  endif()
  if(ARG_REALTIME)
    gtest_discover_tests(${name} ${discovery}
      DISCOVERY_TIMEOUT 60 TEST_FILTER "-${ARG_REALTIME}" TEST_LIST ${name}_TESTS
      PROPERTIES TIMEOUT ${ARG_TIMEOUT} ${extra_props})
    _qor_label_discovered(${name} ${name}_TESTS "${lockLabels}")
    gtest_discover_tests(${name} ${discovery}
      DISCOVERY_TIMEOUT 60 TEST_FILTER "${ARG_REALTIME}" TEST_LIST ${name}_realtime_TESTS
      PROPERTIES TIMEOUT ${ARG_TIMEOUT} ${extra_props} RESOURCE_LOCK realtime)
    _qor_label_discovered(${name} ${name}_realtime_TESTS "${labels};realtime")
  elseif(ARG_ONLY)
    gtest_discover_tests(${name} ${discovery}
      DISCOVERY_TIMEOUT 120 TEST_FILTER "${ARG_ONLY}" TEST_LIST ${name}_TESTS
      PROPERTIES TIMEOUT ${ARG_TIMEOUT} ${extra_props})
    _qor_label_discovered(${name} ${name}_TESTS "${lockLabels}")
  else()
    gtest_discover_tests(${name} ${discovery}
      DISCOVERY_TIMEOUT 120 TEST_LIST ${name}_TESTS
      PROPERTIES TIMEOUT ${ARG_TIMEOUT} ${extra_props})
    _qor_label_discovered(${name} ${name}_TESTS "${lockLabels}")
  endif()
endfunction()

# The coverage twin of `lib` into `out`: for one of our own static or object
# libraries a copy named <lib>_fuzzcov, made once, with the same sources,
# include folders, definitions and options, compiled with
# -fsanitize=fuzzer-no-link, and linking the twins of our own libraries it
# links; anything else (shared libraries, packages, flags, link-only
# wrappers of them) is `lib` itself.
function(_qor_fuzz_twin lib out)
  set(${out} ${lib} PARENT_SCOPE)
  if(NOT TARGET ${lib})
    return()
  endif()
  get_target_property(imported ${lib} IMPORTED)
  get_target_property(aliased ${lib} ALIASED_TARGET)
  get_target_property(type ${lib} TYPE)
  if(imported OR aliased OR NOT type MATCHES "^(STATIC|OBJECT)_LIBRARY$")
    return()
  endif()
  set(twin ${lib}_fuzzcov)
  set(${out} ${twin} PARENT_SCOPE)
  if(TARGET ${twin})
    return()
  endif()
  # Sources as absolute paths: the twin is defined in the fuzz target's
  # folder, not the library's.
  get_target_property(sources ${lib} SOURCES)
  get_target_property(dir ${lib} SOURCE_DIR)
  set(absolute "")
  foreach(source IN LISTS sources)
    if(source MATCHES "^\\$<")
      list(APPEND absolute "${source}")
    else()
      get_filename_component(path "${source}" ABSOLUTE BASE_DIR ${dir})
      list(APPEND absolute "${path}")
    endif()
  endforeach()
  string(REGEX REPLACE "_LIBRARY$" "" kind "${type}")
  add_library(${twin} ${kind} EXCLUDE_FROM_ALL ${absolute})
  foreach(property IN ITEMS INCLUDE_DIRECTORIES COMPILE_DEFINITIONS COMPILE_OPTIONS COMPILE_FEATURES
                            POSITION_INDEPENDENT_CODE INTERFACE_INCLUDE_DIRECTORIES
                            INTERFACE_SYSTEM_INCLUDE_DIRECTORIES INTERFACE_COMPILE_DEFINITIONS
                            INTERFACE_COMPILE_OPTIONS INTERFACE_COMPILE_FEATURES INTERFACE_LINK_OPTIONS
                            INTERFACE_POSITION_INDEPENDENT_CODE)
    get_target_property(value ${lib} ${property})
    if(value)
      set_property(TARGET ${twin} PROPERTY ${property} "${value}")
    else()
      set_property(TARGET ${twin} PROPERTY ${property})
    endif()
  endforeach()
  target_compile_options(${twin} PRIVATE -fsanitize=fuzzer-no-link)
  foreach(property IN ITEMS LINK_LIBRARIES INTERFACE_LINK_LIBRARIES)
    get_target_property(links ${lib} ${property})
    if(NOT links)
      continue()
    endif()
    set(mapped "")
    foreach(link IN LISTS links)
      # Directory markers of links made from another folder.
      if(link MATCHES "^::@")
        continue()
      endif()
      set(wrapped "")
      if(link MATCHES "^\\$<LINK_ONLY:(.*)>$")
        set(wrapped LINK_ONLY)
        set(link "${CMAKE_MATCH_1}")
      endif()
      # A package's imported target is visible only in the folders that
      # found the package: find it here too.
      if(link MATCHES "^([A-Za-z0-9_]+)::" AND NOT TARGET ${link})
        find_package(${CMAKE_MATCH_1} QUIET)
        if(NOT TARGET ${link})
          message(FATAL_ERROR "qor_add_fuzzer: ${lib} links ${link}, which cannot be found from ${CMAKE_CURRENT_SOURCE_DIR}")
        endif()
      endif()
      _qor_fuzz_twin(${link} link)
      if(wrapped)
        set(link "$<LINK_ONLY:${link}>")
      endif()
      list(APPEND mapped "${link}")
    endforeach()
    set_property(TARGET ${twin} PROPERTY ${property} "${mapped}")
  endforeach()
endfunction()

function(qor_add_fuzzer name)
  cmake_parse_arguments(ARG "" "CORPUS;SECONDS;SEED_SCRIPT" "SOURCES;LIBS;INCLUDES" ${ARGN})
  if(NOT QOR_BUILD_FUZZ OR NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang" OR NOT QOR_SANITIZE MATCHES "address")
    return()
  endif()
  if(NOT ARG_SECONDS)
    set(ARG_SECONDS 20)
  endif()
  add_executable(${name} ${ARG_SOURCES})
  target_compile_options(${name} PRIVATE -fsanitize=fuzzer)
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  # A target that compiles a library's parser sees common/'s headers, as the
  # library does (the parsers' bit reader is header-only).
  target_include_directories(${name} PRIVATE ${ARG_INCLUDES} ${CMAKE_SOURCE_DIR}/common/include)
  set(libs "")
  foreach(lib IN LISTS ARG_LIBS)
    _qor_fuzz_twin(${lib} lib)
    list(APPEND libs ${lib})
  endforeach()
  target_link_libraries(${name} PRIVATE ${libs})
  set(work ${CMAKE_BINARY_DIR}/fuzz/${name})
  _qor_library_label(library)
  set(corpora "")
  if(ARG_CORPUS)
    list(APPEND corpora ${ARG_CORPUS})
  endif()
  if(ARG_SEED_SCRIPT)
    get_filename_component(script "${ARG_SEED_SCRIPT}" ABSOLUTE)
    add_custom_command(OUTPUT ${work}/seeds.stamp
      COMMAND ${CMAKE_COMMAND} -E rm -rf ${work}/seeds
      COMMAND ${CMAKE_COMMAND} -E make_directory ${work}/seeds
      COMMAND bash ${script} ${work}/seeds
      COMMAND ${CMAKE_COMMAND} -E touch ${work}/seeds.stamp
      DEPENDS ${script}
      COMMENT "Seeds of ${name}")
    add_custom_target(${name}_seeds DEPENDS ${work}/seeds.stamp)
    add_dependencies(${name} ${name}_seeds)
    list(APPEND corpora ${work}/seeds)
  endif()
  if(corpora)
    add_test(NAME ${name}.replay COMMAND ${name} -runs=0 ${corpora})
    set_tests_properties(${name}.replay PROPERTIES TIMEOUT 120 ENVIRONMENT "${QOR_TEST_ENV}" LABELS "fuzz;${library}")
  endif()
  add_test(NAME ${name}.run
    COMMAND ${CMAKE_COMMAND} -E env ${QOR_TEST_ENV}
            ${CMAKE_SOURCE_DIR}/tests/support/run_fuzzer.sh $<TARGET_FILE:${name}> ${work} ${ARG_SECONDS} ${corpora})
  set_tests_properties(${name}.run PROPERTIES TIMEOUT 300 LABELS "fuzz;${library}")
endfunction()
