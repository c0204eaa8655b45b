# Tallywick: the two set-up commands are `make run` and `make test`.
BUILD_DIR ?= build
JOBS ?= $(shell nproc)

.PHONY: deps configure build run test clean bench torture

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

bench: build
	@cmake --build $(BUILD_DIR) --target benchmarks

# Harvests the email test data Debian ships (fetched into a temporary folder) and
# compares it with Python's email package; needs the network, never run by CI.
torture: build
	@python3 scripts/torture-mail $(BUILD_DIR)/bin/tallywick-cli

clean:
	rm -rf $(BUILD_DIR)
