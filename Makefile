# Short commands for a fresh Debian machine; see README.md.
BUILD_DIR ?= build
SANITIZE_DIR ?= build-sanitize
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=

.PHONY: all deps build run test sanitize-build test-sanitize tsan-build test-tsan fuzz-build fuzz-smoke bench format-check clean

all: build

deps:
	@scripts/install-deps

$(BUILD_DIR)/build.ninja:
	cmake -S . -B $(BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo $(CMAKE_FLAGS)

build: deps $(BUILD_DIR)/build.ninja
	cmake --build $(BUILD_DIR) -j $(JOBS)

RELEASE_DIR ?= build-release

$(RELEASE_DIR)/build.ninja:
	cmake -S . -B $(RELEASE_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Release -DNPU_BUILD_TESTS=OFF -DNPU_BUILD_BENCH=OFF $(CMAKE_FLAGS)

# Builds the release library and runs the example host program against it.
run: deps $(RELEASE_DIR)/build.ninja
	cmake --build $(RELEASE_DIR) -j $(JOBS) --target npu_example
	$(RELEASE_DIR)/examples/npu_example

test: build
	ctest --test-dir $(BUILD_DIR) --output-on-failure -j $(JOBS)
	tests/install/run $(BUILD_DIR)

$(SANITIZE_DIR)/build.ninja:
	cmake -S . -B $(SANITIZE_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DNPU_SANITIZE=ON -DNPU_BUILD_BENCH=OFF $(CMAKE_FLAGS)

sanitize-build: deps $(SANITIZE_DIR)/build.ninja
	cmake --build $(SANITIZE_DIR) -j $(JOBS)

test-sanitize: sanitize-build
	ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	  ctest --test-dir $(SANITIZE_DIR) --output-on-failure -j $(JOBS)

TSAN_DIR ?= build-tsan

$(TSAN_DIR)/build.ninja:
	cmake -S . -B $(TSAN_DIR) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DNPU_TSAN=ON -DNPU_BUILD_BENCH=OFF $(CMAKE_FLAGS)

tsan-build: deps $(TSAN_DIR)/build.ninja
	cmake --build $(TSAN_DIR) -j $(JOBS)

# The suite under ThreadSanitizer; any report fails the test it comes from.
# cmake/tsan.supp names the reports that lie in oneTBB's own code; a long
# history lets the sanitizer show (and match) both sides of a report.
test-tsan: tsan-build
	TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 history_size=7 suppressions=$(CURDIR)/cmake/tsan.supp" \
	  ctest --test-dir $(TSAN_DIR) --output-on-failure -j $(JOBS)

# The fuzz targets (fuzz/), built with clang and libFuzzer, ASan and UBSan.
FUZZ_DIR ?= build-fuzz
FUZZ_CC ?= clang-16
FUZZ_CXX ?= clang++-16
# Seconds that `make fuzz-smoke` gives each target.
FUZZ_SECONDS ?= 90

$(FUZZ_DIR)/build.ninja:
	cmake -S . -B $(FUZZ_DIR) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_C_COMPILER=$(FUZZ_CC) \
	  -DCMAKE_CXX_COMPILER=$(FUZZ_CXX) -DNPU_FUZZ=ON -DNPU_BUILD_TESTS=OFF -DNPU_BUILD_BENCH=OFF \
	  -DNPU_BUILD_EXAMPLES=OFF $(CMAKE_FLAGS)

fuzz-build: deps $(FUZZ_DIR)/build.ninja
	cmake --build $(FUZZ_DIR) -j $(JOBS) --target npu_fuzzers

# Every fuzz target from its seed corpus for FUZZ_SECONDS; a crash, a hang,
# a leak or a sanitizer report fails the run and leaves its input in
# $(FUZZ_DIR)/findings/.
fuzz-smoke: fuzz-build
	fuzz/smoke $(FUZZ_DIR) $(FUZZ_SECONDS)

bench: build
	@for b in $(BUILD_DIR)/bench/*_bench; do echo "== $$b"; $$b; done

# Fails, naming the places, when a tracked C or C++ file is not as
# clang-format and the root .clang-format would write it.
CLANG_FORMAT ?= clang-format

format-check: deps
	git ls-files -z '*.c' '*.h' '*.cpp' '*.hpp' | xargs -0 $(CLANG_FORMAT) --dry-run --Werror

clean:
	rm -rf $(BUILD_DIR) $(SANITIZE_DIR) $(RELEASE_DIR) $(TSAN_DIR) $(FUZZ_DIR)
