# The README's commands: `make run` shows the agent at work against the local test organisation,
# `make test` installs, builds and runs every suite; `make run-agent` starts the release agent
# alone, `make package` builds the Debian package. CMAKE_ARGS reaches the release configuration:
# the maker's addresses, e.g. CMAKE_ARGS='-DNUVARI_AUTH_BASE=https://login.example.com'.
.PHONY: deps build build-release test run run-agent package clean

CMAKE_ARGS ?=

# Every recipe runs with bash through scripts/make-shell.sh: a TERM to make (a kill, a service
# manager's stop) ends every process of the recipe, as a Ctrl+C does, before make ends. A stopped
# make waits for what the recipe left as long as apt's current step lasts (dpkg is never cut off;
# scripts/lib/apt.sh says that apt is at work), otherwise a minute at most; a second Ctrl+C, hang-up
# or TERM to make's shell ends that wait at once but for apt's step, a third ends it for apt's step
# too, and what is left running is named; a second TERM to make does nothing, as make blocks it, and
# TERMs to make's shell reach a sub-make's shell once, which then waits on for apt's step after make
# has ended.
SHELL := /bin/bash
.SHELLFLAGS := scripts/make-shell.sh -c

# As root in another account's clone, make never writes the clone: for the clone's owner alone, who
# ran sudo (SUDO_UID) or whom the user trusts with root (`sudo make NUVARI_TRUST_CLONE_OWNER=1 …`),
# it runs every goal in a copy of root's own, brought in step with the clone at each run, and
# refuses otherwise (scripts/root-copy.sh); `sudo make clean` removes that copy.
ifeq ($(shell id -u),0)
ifneq ($(shell stat -c %u .),0)
root_copy := $(or $(MAKECMDGOALS),deps)
endif
endif

ifdef root_copy
.PHONY: $(root_copy)
$(firstword $(root_copy)):
	@bash scripts/root-copy.sh $(MAKE) $(MAKECMDGOALS)
$(filter-out $(firstword $(root_copy)),$(sort $(root_copy))):
	@:
else
# When the machine's Node.js is not one the build's tools allow (the `engines` of page/ and
# testbed/), `make deps` puts the release they run on in build/node/tools/bin
# (scripts/lib/node_binaries.sh); every step below finds its node, npm and npx there first. The MCP
# runtime, the dev build's as an installed package's, runs on the machine's own Node.js
# (cmake/node.cmake).
export PATH := $(CURDIR)/build/node/tools/bin:$(PATH)
# The build pins its npm (the tools' own, or the machine's): npm's notice of a newer major version,
# with its `npm install -g npm@…`, would ask for what the build does not want.
export npm_config_update_notifier := false

deps:
	bash scripts/install-deps.sh

build: deps
	cmake --preset dev
	@. scripts/lib/builds.sh && dev_build

build-release: deps
	cmake --preset release $(CMAKE_ARGS)
	cmake --build --preset release

test:
	@$(MAKE) --no-print-directory build && bash scripts/run-suites.sh

# The demo: the test organisation and a hooks build of the agent in a sandbox (scripts/demo/).
run: build
	node scripts/demo/demo.mjs

run-agent: build-release
	bash scripts/run-agent.sh

# The Debian package from the release preset, in build/package/.
package: deps
	bash scripts/make-package.sh $(CMAKE_ARGS)

clean:
	rm -rf build

endif
