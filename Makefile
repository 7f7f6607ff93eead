# The README's two commands: `make run` starts the agent, `make test` installs, builds and runs
# every suite.
.PHONY: deps build build-release test run package clean

deps:
	bash scripts/install-deps.sh

build: deps
	cmake --preset dev
	cmake --build --preset dev

build-release: deps
	cmake --preset release
	cmake --build --preset release

test: build
	bash scripts/run-suites.sh

run: build-release
	./build/release/bin/nuvari_desktop_v2

# The Debian package from the release preset, in build/package/.
package: deps
	bash scripts/make-package.sh

clean:
	rm -rf build
