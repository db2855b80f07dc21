# Warnings for our own code; third-party headers are included as system headers.
set(NPU_WARNINGS -Wall -Wextra -Wpedantic)

# The names of the built-in configurations, as NPU_GLOBAL_CONFIG_PATH takes them.
set(NPU_BUILTIN_CONFIGS dunmar dunmar-2pe dunmar-b0 dunmar-b0-2pe veltrina veltrina-2pe veltrina-4pe 16dpes 8dpes 4dpes
  1dpes)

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

# npu_add_test(<name> SOURCES ... LIBS ... [CONFIGS <Suffix>=<npu id> ...])
# A GoogleTest executable registered with ctest, one ctest entry per test case.
# Suites named *On<Suffix> (for example ByteAddressOnVeltrina) run only with
# that built-in configuration selected through NPU_GLOBAL_CONFIG_PATH; all
# other suites run with the default configuration.
function(npu_add_test name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS;CONFIGS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_compile_options(${name} PRIVATE ${NPU_WARNINGS})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} npu_test_support GTest::gtest GTest::gtest_main)
  set(excluded "")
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
  if(excluded)
    list(JOIN excluded ":" joined)
    set(filter "-${joined}")
  else()
    set(filter "*")
  endif()
  gtest_discover_tests(${name} TEST_FILTER "${filter}" DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300)
endfunction()
