# Warnings for our own code; third-party headers are included as system headers.
set(NPU_WARNINGS -Wall -Wextra -Wpedantic)
if(NPU_WERROR)
  list(APPEND NPU_WARNINGS -Werror)
endif()

# The names of the built-in configurations, as NPU_GLOBAL_CONFIG_PATH takes them.
set(NPU_BUILTIN_CONFIGS dunmar dunmar-2pe dunmar-b0 dunmar-b0-2pe veltrina veltrina-2pe veltrina-4pe 16dpes 8dpes 4dpes
  1dpes)

# npu_add_library(<layer> [OBJECT] DEPS ... PRIVATE_DEPS ...)
# One library per layer, exposed as npu::<layer>, built from every .cpp file
# in the calling folder and its subfolders: a layer's sources are its files,
# so a new file, or a folder of a new block, needs no listing. A static
# library, or with OBJECT the objects that a shared library is made of.
function(npu_add_library layer)
  cmake_parse_arguments(ARG "OBJECT" "" "DEPS;PRIVATE_DEPS" ${ARGN})
  set(target npu_${layer})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  if(ARG_OBJECT)
    add_library(${target} OBJECT ${sources})
  else()
    add_library(${target} STATIC ${sources})
  endif()
  add_library(npu::${layer} ALIAS ${target})
  target_include_directories(${target} PUBLIC ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/include)
  target_compile_options(${target} PRIVATE ${NPU_WARNINGS})
  target_link_libraries(${target} PUBLIC ${ARG_DEPS} PRIVATE ${ARG_PRIVATE_DEPS})
endfunction()

# npu_add_test(<name> SOURCES ... LIBS ... [CONFIGS <Suffix>=<npu id> ...])
# A GoogleTest executable registered with ctest, one ctest entry per test case.
# Suites named *On<Suffix> (for example ByteAddressOnVeltrina) run only with
# that built-in configuration selected through NPU_GLOBAL_CONFIG_PATH; all
# other suites run with the default configuration. Suites named *InChild
# are no entries of their own: they run only in the child process that a
# test of the same executable starts with a --gtest_filter for them, and
# that test checks how they went.
function(npu_add_test name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS;CONFIGS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_compile_options(${name} PRIVATE ${NPU_WARNINGS})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} npu_test_support GTest::gtest GTest::gtest_main)
  set(excluded "*InChild.*")
  foreach(pair IN LISTS ARG_CONFIGS)
    string(REPLACE "=" ";" parts "${pair}")
    list(GET parts 0 suffix)
    list(GET parts 1 npu_id)
    gtest_discover_tests(${name}
      TEST_FILTER "*On${suffix}.*"
      TEST_PREFIX "${npu_id}:"
      TEST_LIST ${name}_${suffix}_TESTS
      DISCOVERY_TIMEOUT 60
      PROPERTIES TIMEOUT 300 ENVIRONMENT "NPU_GLOBAL_CONFIG_PATH=${npu_id}")
    list(APPEND excluded "*On${suffix}.*")
  endforeach()
  list(JOIN excluded ":" joined)
  gtest_discover_tests(${name} TEST_FILTER "-${joined}" DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300)
endfunction()

# npu_add_c_program(<name> SOURCES ... [LIBS ...])
# A program in strict C (C11, pedantic, every warning an error) that uses the
# public header alone and links libnpu.so: what a host written in C sees.
function(npu_add_c_program name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_compile_options(${name} PRIVATE -std=c11 -Wall -Wextra -pedantic -Werror)
  target_link_libraries(${name} PRIVATE npu ${ARG_LIBS})
endfunction()

# npu_add_bench(<name> [MAIN] LIBS ...)
# A Google Benchmark program from <name>.cpp of the calling folder, which may
# use the header-only helpers of tests/support/. With MAIN it runs on
# Google Benchmark's own main; without, on a main of its own (one that prints
# the ratios to the native references, or picks the configuration).
function(npu_add_bench name)
  cmake_parse_arguments(ARG "MAIN" "" "LIBS" ${ARGN})
  add_executable(${name} ${name}.cpp)
  target_compile_options(${name} PRIVATE ${NPU_WARNINGS})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests)
  if(ARG_MAIN)
    target_link_libraries(${name} PRIVATE ${ARG_LIBS} benchmark::benchmark_main)
  else()
    target_link_libraries(${name} PRIVATE ${ARG_LIBS} benchmark::benchmark)
  endif()
endfunction()
