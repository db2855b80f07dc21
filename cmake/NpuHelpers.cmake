# Warnings for our own code; third-party headers are included as system headers.
set(NPU_WARNINGS -Wall -Wextra -Wpedantic)

# npu_add_library(<layer> SOURCES ... DEPS ...)
# One static library per layer, exposed as npu::<layer>.
function(npu_add_library layer)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
  set(target npu_${layer})
  add_library(${target} STATIC ${ARG_SOURCES})
  add_library(npu::${layer} ALIAS ${target})
  target_include_directories(${target} PUBLIC ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/include)
  target_compile_options(${target} PRIVATE ${NPU_WARNINGS})
  target_link_libraries(${target} PUBLIC ${ARG_DEPS} PRIVATE ${ARG_PRIVATE_DEPS})
endfunction()

# npu_add_test(<name> SOURCES ... LIBS ...)
# A GoogleTest executable registered with ctest, one ctest entry per test case.
function(npu_add_test name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_compile_options(${name} PRIVATE ${NPU_WARNINGS})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} npu_test_support GTest::gtest GTest::gtest_main)
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300)
endfunction()
