# Build helpers: one per kind of target.

# qbx_library(name dir [EXCLUDE file...] [DEPS lib...]): a static library of
# every .cpp in dir, linked to the libraries of the layers below it that it
# uses (DEPS; PUBLIC, since its headers include theirs). The dependencies are
# also written to layers.txt in the build directory, where the link check
# (tools/layers/check_links.sh) reads them.
function(qbx_library name dir)
  cmake_parse_arguments(ARG "" "" "EXCLUDE;DEPS" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/${dir}/*.cpp)
  foreach(ex ${ARG_EXCLUDE})
    list(REMOVE_ITEM srcs ${CMAKE_SOURCE_DIR}/${dir}/${ex})
  endforeach()
  add_library(${name} STATIC ${srcs})
  target_include_directories(${name} PUBLIC ${CMAKE_SOURCE_DIR}/src)
  target_link_libraries(${name} PUBLIC ${ARG_DEPS})
  set(ours "")
  foreach(dep ${ARG_DEPS})
    if(dep MATCHES "^qbx_")
      list(APPEND ours ${dep})
    endif()
  endforeach()
  list(JOIN ours " " line)
  set_property(GLOBAL APPEND_STRING PROPERTY QBX_LAYERS "${name}: ${line}\n")
endfunction()

# qbx_write_layers(): layers.txt, once every library is declared.
function(qbx_write_layers)
  get_property(text GLOBAL PROPERTY QBX_LAYERS)
  file(WRITE ${CMAKE_BINARY_DIR}/layers.txt "${text}")
endfunction()

# qbx_test_dir(sub): every tests/<sub>/*_test.cpp goes into one GoogleTest
# program qbx_<sub>_tests, registered with CTest test by test, together with
# the shared test helpers of tests/common.
function(qbx_test_dir sub)
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/${sub}/*.cpp)
  if(NOT srcs)
    return()
  endif()
  file(GLOB common CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/common/*.cpp)
  set(exe qbx_${sub}_tests)
  add_executable(${exe} ${srcs} ${common})
  target_include_directories(${exe} PRIVATE ${CMAKE_SOURCE_DIR}/src ${CMAKE_SOURCE_DIR}/tests)
  target_link_libraries(${exe} PRIVATE qbx_shell GTest::gtest_main GTest::gmock)
  target_compile_definitions(${exe} PRIVATE
    QBX_TESTDATA_DIR="${CMAKE_SOURCE_DIR}/tests/data"
    QBX_SOURCE_DIR="${CMAKE_SOURCE_DIR}"
    QBX_BINARY_DIR="${CMAKE_BINARY_DIR}")
  gtest_discover_tests(${exe} DISCOVERY_TIMEOUT 60 PROPERTIES LABELS ${sub})
endfunction()

# qbx_e2e_tests(): every tests/e2e/*.sh runs the real binaries under tmux.
function(qbx_e2e_tests)
  file(GLOB scripts CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/e2e/*_test.sh)
  foreach(script ${scripts})
    get_filename_component(n ${script} NAME_WE)
    add_test(NAME e2e.${n} COMMAND bash ${script})
    set_tests_properties(e2e.${n} PROPERTIES LABELS e2e TIMEOUT 300
      ENVIRONMENT "QBX_BIN=${CMAKE_BINARY_DIR};QBX_SOURCE_DIR=${CMAKE_SOURCE_DIR}")
  endforeach()
endfunction()

# qbx_benchmarks(): every bench/*.cpp is a program of its own.
function(qbx_benchmarks)
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/bench/*.cpp)
  foreach(src ${srcs})
    get_filename_component(n ${src} NAME_WE)
    add_executable(bench_${n} ${src})
    target_link_libraries(bench_${n} PRIVATE qbx_shell)
    if(benchmark_FOUND)
      target_link_libraries(bench_${n} PRIVATE benchmark::benchmark)
    endif()
  endforeach()
endfunction()
