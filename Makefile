# Quick start: `make demo` and `make test`.
JOBS ?= $(shell nproc)
BUILD ?= build
ASAN_BUILD ?= build-asan
TSAN_BUILD ?= build-tsan
FUZZ_BUILD ?= build-fuzz
LINT_BUILD ?= build-lint
AARCH64_BUILD ?= build-aarch64
FUZZ_SECONDS ?= 20
# WERROR=ON (as .ci/run sets it) makes every compiler warning fail the build;
# by default a warning is only shown.
WERROR ?= OFF

.PHONY: all deps build test demo asan tsan lint test-aarch64 fuzz fuzz-smoke bench clean

all: build

deps:
	@scripts/install-deps.sh

$(BUILD)/CMakeCache.txt:
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVQC_WERROR=$(WERROR)

# A build folder configured before is configured again only when WERROR
# differs from what it holds.
build: deps $(BUILD)/CMakeCache.txt
	@grep -qx 'VQC_WERROR:BOOL=$(WERROR)' $(BUILD)/CMakeCache.txt || \
	  cmake -S . -B $(BUILD) -DVQC_WERROR=$(WERROR)
	cmake --build $(BUILD) -j $(JOBS)

test: build
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)

demo: build
	$(BUILD)/examples/vqc_demo

asan: deps
	cmake -S . -B $(ASAN_BUILD) -DCMAKE_BUILD_TYPE=Debug -DVQC_SANITIZE=ON -DVQC_WERROR=$(WERROR)
	cmake --build $(ASAN_BUILD) -j $(JOBS)
	ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
	  ctest --test-dir $(ASAN_BUILD) --output-on-failure -j $(JOBS)

# The threaded tests (gtest suites whose name ends in "Threads") under
# ThreadSanitizer; finding none of them is a failure, not a pass.
tsan: deps
	cmake -S . -B $(TSAN_BUILD) -DCMAKE_BUILD_TYPE=Debug -DVQC_TSAN=ON -DVQC_BENCH=OFF \
	  -DVQC_WERROR=$(WERROR)
	cmake --build $(TSAN_BUILD) -j $(JOBS)
	TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" \
	  ctest --test-dir $(TSAN_BUILD) --output-on-failure -j $(JOBS) -R 'Threads\.' --no-tests=error

# The lock contracts: the library, the support-library stand-in, the
# driver stand-in and the examples compiled with clang-14 and its
# thread-safety analysis, every warning an error (src/utils/threadSafety.h
# has the annotations). Nothing is run.
lint: deps
	CC=clang-14 CXX=clang++-14 cmake -S . -B $(LINT_BUILD) -DCMAKE_BUILD_TYPE=Debug \
	  -DVQC_TESTS=OFF -DVQC_BENCH=OFF "-DCMAKE_CXX_FLAGS=-Wthread-safety -Werror"
	cmake --build $(LINT_BUILD) -j $(JOBS)

# The platform's instruction set: the whole build cross-compiled for aarch64
# (a warning fails it) and every test run under qemu-user, except the tests
# labelled `emulation` (they check what user-mode emulation cannot do; the
# README names them). A failing test, or none run, fails the target. On an
# aarch64 machine, `make test` is the same check natively.
test-aarch64:
	scripts/install-aarch64-deps.sh
	cmake -S . -B $(AARCH64_BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DCMAKE_TOOLCHAIN_FILE=$(CURDIR)/cmake/aarch64-linux-gnu.cmake -DVQC_WERROR=ON
	cmake --build $(AARCH64_BUILD) -j $(JOBS)
	ctest --test-dir $(AARCH64_BUILD) --output-on-failure -j $(JOBS) -LE '^emulation$$' --no-tests=error

fuzz: deps
	CC=clang-14 CXX=clang++-14 cmake -S . -B $(FUZZ_BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DVQC_FUZZ=ON -DVQC_TESTS=OFF -DVQC_BENCH=OFF -DVQC_WERROR=$(WERROR)
	cmake --build $(FUZZ_BUILD) -j $(JOBS)

fuzz-smoke: fuzz
	scripts/fuzz-smoke.sh $(FUZZ_BUILD) $(FUZZ_SECONDS)

bench: build
	@for b in $(BUILD)/bench/*_bench; do [ -x "$$b" ] && "$$b"; done; true

clean:
	rm -rf $(BUILD) $(ASAN_BUILD) $(TSAN_BUILD) $(LINT_BUILD) $(FUZZ_BUILD) $(AARCH64_BUILD)

# Times our reader against llvm-readelf-14 on one large generated code
# object, then compares their peak memory on a larger one.
COMPARE_KERNELS ?= 10000
MEMORY_KERNELS ?= 100000
.PHONY: compare
compare: build
	scripts/compare-readelf.sh $(BUILD) $(COMPARE_KERNELS)
	scripts/peak-memory.sh $(BUILD) $(MEMORY_KERNELS)
