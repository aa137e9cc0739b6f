# The two commands of the quick start, and a few more.
#   make demo     - install what is missing, build, show the service at work
#   make test     - install what is missing, build, run every test
#   make install  - build and install (PREFIX, DESTDIR); installs no package
#   make package  - build ferlux_<version>_<arch>.deb in $(BUILD)
BUILD ?= build
JOBS ?= $(shell nproc)
PREFIX ?= /usr/local
DESTDIR ?=

.PHONY: all setup setup-build compile build demo test install package clean

all: build

# Everything a build and the tests need.
setup:
	@bash scripts/setup.sh build test

setup-build:
	@bash scripts/setup.sh build

$(BUILD)/CMakeCache.txt:
	cmake -S . -B $(BUILD) -DCMAKE_INSTALL_PREFIX=$(PREFIX)

# The build alone, with what is installed.
compile: $(BUILD)/CMakeCache.txt
	cmake --build $(BUILD) -j $(JOBS)

build: setup
	@$(MAKE) --no-print-directory compile

demo: build
	@bash scripts/demo.sh $(BUILD)

test: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

# A gateway gets the stripped executable and its files, and no build or test
# package: what the build needs must be there already (scripts/setup.sh build).
install: compile
	DESTDIR=$(DESTDIR) cmake --install $(BUILD) --prefix $(PREFIX) --strip

package: setup-build
	@$(MAKE) --no-print-directory compile
	cd $(BUILD) && cpack -G DEB

clean:
	rm -rf $(BUILD)
