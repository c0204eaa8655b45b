# Tallywick: the two set-up commands are `make run` and `make test`.
BUILD_DIR ?= build
JOBS ?= $(shell nproc)

.PHONY: deps configure build run test test-asan fuzz clean bench torture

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

# The libFuzzer targets (clang, in build-fuzz), each run FUZZ_SECONDS; crash inputs
# are kept under fuzz/corpus/regressions for the unit tests. Not run by CI: the clang
# build of the libraries they need would take too much of its time.
FUZZ_SECONDS ?= 60
fuzz:
	@bash scripts/install-deps --fuzz
	@FUZZ_SECONDS=$(FUZZ_SECONDS) JOBS=$(JOBS) bash scripts/run-fuzz

bench: build
	@cmake --build $(BUILD_DIR) --target benchmarks

# Harvests the email test data Debian ships (fetched into a temporary folder) and
# compares it with Python's email package; needs the network, never run by CI.
torture: build
	@python3 scripts/torture-mail $(BUILD_DIR)/bin/tallywick-cli

clean:
	rm -rf $(BUILD_DIR)
