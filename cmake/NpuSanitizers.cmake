# The ThreadSanitizer build (NPU_TSAN, `make test-tsan`) and the fuzzing build
# (NPU_FUZZ, `make fuzz-smoke`). Each instruments every target of its build
# directory; neither combines with another sanitizer build.

if(NPU_TSAN AND (NPU_SANITIZE OR NPU_FUZZ))
  message(FATAL_ERROR "NPU_TSAN cannot be combined with NPU_SANITIZE or NPU_FUZZ: use a build directory of its own")
endif()
if(NPU_FUZZ AND NPU_SANITIZE)
  message(FATAL_ERROR "NPU_FUZZ brings AddressSanitizer and UBSan itself: leave NPU_SANITIZE off")
endif()

if(NPU_TSAN)
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
endif()

if(NPU_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang" OR CMAKE_CXX_COMPILER_VERSION VERSION_LESS 16)
    message(FATAL_ERROR "NPU_FUZZ needs clang 16 or later (CMAKE_CXX_COMPILER=clang++-16), "
                        "found ${CMAKE_CXX_COMPILER_ID} ${CMAKE_CXX_COMPILER_VERSION}")
  endif()

  # libstdc++ 12 offers std::expected only to compilers that announce the
  # concepts of C++20 in full. clang 16 implements what the header needs
  # (conditionally trivial special members) but still announces the level of
  # 2019, so it is told the level when the header would stay hidden otherwise.
  include(CheckCXXSourceCompiles)
  set(CMAKE_REQUIRED_FLAGS "-std=c++2b")
  check_cxx_source_compiles("#include <expected>\nint main() { return std::expected<int, int>(0).value(); }"
                            NPU_HAVE_STD_EXPECTED)
  unset(CMAKE_REQUIRED_FLAGS)
  if(NOT NPU_HAVE_STD_EXPECTED)
    add_compile_options("$<$<COMPILE_LANGUAGE:CXX>:-D__cpp_concepts=202002L;-Wno-macro-redefined>")
  endif()

  # Coverage for libFuzzer in every library; the fuzz targets add libFuzzer's
  # own main at their link (fuzz/CMakeLists.txt).
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
endif()
