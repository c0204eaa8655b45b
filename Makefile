# Tallywick: the two set-up commands are `make run` and `make test`.
BUILD_DIR ?= build
JOBS ?= $(shell nproc)

.PHONY: deps configure build run test test-fuzz test-asan fuzz clean bench torture

deps:
	@bash scripts/install-deps

configure: deps
	@cmake -S . -B $(BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null

build: configure
	@cmake --build $(BUILD_DIR) -j $(JOBS)

run: build
	@bash scripts/run-app $(BUILD_DIR)/bin/tallywick

test: build
	@cd $(BUILD_DIR) && ctest --output-on-failure -j $(JOBS) --timeout 600
	@$(MAKE) --no-print-directory test-fuzz

# The libFuzzer targets, built by clang with only the libraries they read input with
# (in their own build folder), each run TW_FUZZ_SECONDS (5) as a CTest test labelled
# fuzz. About 3 minutes on 2 cores.
FUZZ_DIR ?= build-fuzz
test-fuzz: deps
	@CC=clang CXX=clang++ cmake -S . -B $(FUZZ_DIR) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTW_FUZZ=ON >/dev/null
	@cmake --build $(FUZZ_DIR) -j $(JOBS)
	@cd $(FUZZ_DIR) && ctest --output-on-failure -j $(JOBS) -L fuzz

# The unit and integration tests under AddressSanitizer and UndefinedBehaviorSanitizer,
# in their own build folder (not run by CI: it doubles the build). GCC warns falsely
# of uninitialised values under the sanitizers, so that warning is off there.
ASAN_DIR ?= build-asan
test-asan: deps
	@cmake -S . -B $(ASAN_DIR) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
		-DCMAKE_CXX_FLAGS="-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined -Wno-maybe-uninitialized" \
		-DCMAKE_EXE_LINKER_FLAGS="-fsanitize=address,undefined" >/dev/null
	@cmake --build $(ASAN_DIR) -j $(JOBS)
	@cd $(ASAN_DIR) && ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
		ctest --output-on-failure -j $(JOBS) --timeout 1200 -LE e2e

# The libFuzzer targets run longer, FUZZ_SECONDS (60) each; crash inputs are kept
# under fuzz/corpus/regressions, where the unit tests replay them.
FUZZ_SECONDS ?= 60
fuzz: deps
	@FUZZ_BUILD_DIR=$(FUZZ_DIR) FUZZ_SECONDS=$(FUZZ_SECONDS) JOBS=$(JOBS) bash scripts/run-fuzz

bench: build
	@cmake --build $(BUILD_DIR) --target benchmarks

# Harvests the email test data Debian ships (fetched into a temporary folder) and
# compares it with Python's email package; needs the network, never run by CI.
torture: build
	@python3 scripts/torture-mail $(BUILD_DIR)/bin/tallywick-cli

clean:
	rm -rf $(BUILD_DIR)
