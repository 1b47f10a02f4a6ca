# The README's two commands: `make run` and `make test`.
JOBS ?= $(shell nproc)

.PHONY: run test build deps asan tsan lockcheck fuzz bench package install clean

deps:
	@bash scripts/deps.sh

build: deps
	@cmake --preset release >/dev/null
	@cmake --build --preset release -j $(JOBS)

# A self-contained instance in run/: config.json, chatroom.db, ServerKeys and ServerPlugins live beside the binary.
run: build
	@mkdir -p run
	@cp build/release/server/corvel-server run/corvel-server
	@cd run && exec ./corvel-server

test: build
	@ctest --preset release -j $(JOBS)

asan: deps
	@cmake --preset asan >/dev/null
	@cmake --build --preset asan -j $(JOBS)
	@ctest --preset asan -j $(JOBS)

tsan: deps
	@cmake --preset tsan >/dev/null
	@cmake --build --preset tsan -j $(JOBS)
	@ctest --preset tsan -j $(JOBS)

# The server built with clang, whose -Wthread-safety (an error here) checks every GUARDED_BY and REQUIRES.
lockcheck: deps
	@cmake --preset lockcheck >/dev/null
	@cmake --build --preset lockcheck -j $(JOBS)

fuzz: deps
	@bash scripts/fuzz.sh

bench: build
	@build/release/bench/bench_messages

# The Debian package of the release build: build/release/corvel-server_<version>_<arch>.deb.
package: build
	@cd build/release && cpack -G DEB

# The service's files under PREFIX (the executable in /var/lib/corvel-server, always); DESTDIR is honoured.
PREFIX ?= /usr/local
install: build
	@DESTDIR="$(DESTDIR)" cmake --install build/release --prefix "$(PREFIX)"

clean:
	rm -rf build
