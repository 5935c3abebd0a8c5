# Tamsell: `make run` sets everything up and starts the application;
# `make test` sets everything up and runs every test suite.

DEV     := build/dev
RELEASE := build/release
JOBS    ?= $(shell nproc)
FUZZ_SECONDS ?= 300

export WRANGLER_SEND_METRICS := false

PREFIX  ?= $(HOME)/.local

.PHONY: deps front build build-release test test-cpp test-js run install package package-check bench fuzz clean

deps:
	@./scripts/install-deps

# The front end, built into frontend/dist before the C++ build embeds it (its
# files are globbed when CMake checks the build, so new names are picked up).
FRONT_SOURCES := $(shell find frontend/src frontend/index.html frontend/vite.config.ts frontend/svelte.config.js \
                   frontend/package-lock.json wire -type f 2>/dev/null)
frontend/dist/index.html: $(FRONT_SOURCES)
	npm --prefix frontend run --silent build
	@touch $@

front: deps frontend/dist/index.html

$(DEV)/build.ninja: CMakeLists.txt CMakePresets.json
	cmake --preset dev

$(RELEASE)/build.ninja: CMakeLists.txt CMakePresets.json
	cmake --preset release

build: deps front $(DEV)/build.ninja
	cmake --build $(DEV) -j $(JOBS)

build-release: deps front $(RELEASE)/build.ninja
	cmake --build $(RELEASE) -j $(JOBS)

# Every suite runs even when an earlier one fails; the exit status is non-zero
# if any failed.
test: build
	@status=0; \
	$(MAKE) --no-print-directory test-cpp || status=1; \
	$(MAKE) --no-print-directory test-js || status=1; \
	exit $$status

test-cpp:
	ctest --preset dev -j $(JOBS)

test-js:
	@for dir in worker directory frontend; do \
	  if [ -f $$dir/package.json ]; then \
	    echo "== $$dir"; npm --prefix $$dir test || exit 1; \
	  fi; \
	done

run: build-release
	./scripts/run-app $(RELEASE)

# The application and tamsellctl, the desktop entry, icons, metainfo, manual
# pages and completion under PREFIX (default ~/.local).
install: build-release
	cmake --install $(RELEASE) --prefix $(PREFIX)

# The Debian package of the release build: build/release/tamsell_<version>_<arch>.deb.
package: build-release
	cmake --build $(RELEASE) --target package

# That package installed, tried and removed again as a player would (root or
# sudo; a few minutes, so not part of `make test`).
package-check: package
	./scripts/package-check $(RELEASE)

bench: build-release
	./scripts/run-bench $(RELEASE)

fuzz: deps
	./scripts/run-fuzz $(FUZZ_SECONDS)

clean:
	rm -rf build
