#!/usr/bin/env bash
# One entry point for people and CI, as root on Debian 12:
#   tools/dev.sh start   install what is missing, build, start the service on 127.0.0.1:8000
#   tools/dev.sh test    install what is missing, build with AddressSanitizer and
#                        UndefinedBehaviorSanitizer, run every test (unit, lab, browser,
#                        interop, and the fuzz targets over their seed corpora), build
#                        the Debian package, install it, run it, purge it, then run the
#                        threaded tests again with ThreadSanitizer
#   tools/dev.sh package install what is missing, build for speed (Release, without test
#                        hooks), make the Debian package and print its path,
#                        build-release/networkdiagnostic_VERSION_amd64.deb
#   tools/dev.sh bench   install what is missing, build for speed (Release), run every
#                        benchmark and print its figures against the independent tools
#                        as a table (a few minutes)
#   tools/dev.sh fuzz MINUTES [TARGET...]
#                        install what is missing, build the fuzz targets, run each (all
#                        when none named) for MINUTES with a kept corpus and print
#                        executions, coverage and findings per target
#   tools/dev.sh fuzz-merge [TARGET...]
#                        minimise each seed corpus together with the campaigns' finds
#                        into the seed corpus the test command replays
set -euo pipefail

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$ROOT"
JOBS=${JOBS:-$(nproc)}

BUILD_PACKAGES=(
  build-essential clang-19 lld-19 cmake ninja-build ccache pkg-config git
  libboost1.81-dev libssl-dev libcurl4-openssl-dev libc-ares-dev libicu-dev
  libngtcp2-dev libngtcp2-crypto-gnutls-dev libgnutls28-dev
  libprotobuf-dev protobuf-compiler libspdlog-dev libfmt-dev
  libgtest-dev libgmock-dev libbenchmark-dev
)
TEST_PACKAGES=(
  # clang-19's sanitizer runtimes (AddressSanitizer, UndefinedBehaviorSanitizer,
  # ThreadSanitizer, libFuzzer), and llvm-19 with the symbolizer they look for, so that
  # a report names source lines.
  libclang-rt-19-dev llvm-19
  iproute2 nftables curl python3 openssl ca-certificates
  chromium
  coturn unbound dnsmasq knot-dnsutils nginx tinyproxy
)

BENCH_PACKAGES=(hyperfine wrk)
# CPack's Debian generator: dpkg-shlibdeps computes the run-time dependencies, `file`
# finds the programs among the packaged files.
PACKAGE_PACKAGES=(dpkg-dev file)
# The test command's checks of the package (tests/package/check_package.py).
# strace: the installed program's system calls against its unit's filter.
PACKAGE_TEST_PACKAGES=(lintian desktop-file-utils systemd strace)

install_packages() {
  local missing=()
  for p in "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
  done
  if ((${#missing[@]})); then
    echo "installing: ${missing[*]}"
    export DEBIAN_FRONTEND=noninteractive
    apt-get update -qq
    apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
  fi
  # Services from these packages are started by the tests themselves, inside lab
  # namespaces; the machine-wide instances that packages start are not wanted.
  for svc in coturn unbound dnsmasq nginx tinyproxy; do
    systemctl disable --now "$svc" >/dev/null 2>&1 || true
  done
}

# ccache keys on paths relative to the checkout, and not on the build folder (debug builds
# would otherwise hash it), so a fresh clone elsewhere still hits.
export CCACHE_BASEDIR="$ROOT"
export CCACHE_NOHASHDIR=1
export CCACHE_DIR=${CCACHE_DIR:-/var/cache/ccache-networkdiagnostic}

# Every build uses clang-19 with GCC's C++ library (README: Compiler says why).
COMPILER=(-DCMAKE_C_COMPILER=clang-19 -DCMAKE_CXX_COMPILER=clang++-19)

configure_and_build() {  # dir, then cmake flags
  local dir=$1
  shift
  # A folder configured with another compiler starts afresh: CMake's own reset on a
  # compiler change would drop the other flags given here (the build type among them).
  if [[ -f $dir/CMakeCache.txt ]] && ! grep -q '^CMAKE_CXX_COMPILER:.*=.*clang++-19$' "$dir/CMakeCache.txt"; then
    rm -rf "$dir/CMakeCache.txt" "$dir/CMakeFiles"
  fi
  cmake -S "$ROOT" -B "$dir" -G Ninja "${COMPILER[@]}" "$@" >/dev/null
  ninja -C "$dir" -j "$JOBS" "${NINJA_TARGETS[@]}"
}

build_fuzzers() {
  NINJA_TARGETS=(fuzzers)
  configure_and_build build-fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo -DND_FUZZ=ON -DND_SANITIZE=ON -DND_TESTS=ON
}

# ctest in folder $1 with the other arguments. Here everything a test needs is installed,
# so a test that skips (a GoogleTest skip, a lab test's missing server or helper: CTest
# lists them under "The following tests did not run") fails the run like a failed one.
run_ctest() {
  local dir=$1 log status=0
  shift
  log=$(mktemp)
  (cd "$dir" && ctest "$@") 2>&1 | tee "$log" || status=$?
  if grep -q '^The following tests did not run:' "$log"; then
    echo "tests did not run (skipped): a failure in the test command" >&2
    ((status)) || status=1
  fi
  rm -f "$log"
  return "$status"
}

install_node_modules() {
  # Debian's node and npm only where no node toolchain is installed already (another
  # packaging of node brings its own npm, which Debian's npm package conflicts with).
  command -v npm >/dev/null || install_packages nodejs npm
  # Pinned by the lock files; the js-libp2p peer brings its own Node 22 binary.
  for d in tests/p2p/jspeer tests/p2p/browser tests/ui; do
    if [[ -f $d/package-lock.json ]]; then
      (cd "$d" && npm ci --no-audit --no-fund --loglevel=error)
    fi
  done
}

case "${1:-}" in
  start)
    install_packages "${BUILD_PACKAGES[@]}"
    NINJA_TARGETS=(networkdiagnostic-service)
    configure_and_build build-release -DCMAKE_BUILD_TYPE=Release -DND_TESTS=OFF
    exec build-release/misc/other/networkdiagnostic/networkdiagnostic
    ;;
  test)
    install_packages "${BUILD_PACKAGES[@]}" "${TEST_PACKAGES[@]}"
    install_node_modules
    # The fuzz targets are built in this tree too (ND_FUZZ: every library carries the
    # coverage instrumentation libFuzzer needs), so their replay below needs no second
    # build of every library; `fuzz` campaigns keep their own optimised tree.
    NINJA_TARGETS=(all)
    configure_and_build build-test -DCMAKE_BUILD_TYPE=Debug -DND_SANITIZE=ON -DND_FUZZ=ON -DND_TESTS=ON
    # Each test carries its sanitizer settings (cmake/Project.cmake); the fuzz targets'
    # entries (label fuzz) replay their seed corpus for a bounded number of runs.
    status=0
    run_ctest build-test -j "$JOBS" --output-on-failure --timeout 900 || status=$?
    # The package as an owner installs it: built, checked, installed, run in a lab
    # namespace, purged (tests/package/check_package.py).
    # The package command runs as a process of its own, so that its first failure still
    # stops it (errexit does not apply inside a tested command).
    install_packages "${PACKAGE_TEST_PACKAGES[@]}"
    if deb=$(bash "$ROOT/tools/dev.sh" package); then
      python3 tests/package/check_package.py "$deb" || status=$?
    else
      status=1
    fi
    # ThreadSanitizer: the service, the unit tests whose code runs on several threads
    # (request context and blocking pool, probe turns, HTTP routing), and the lab tests
    # that drive the whole service (peer hosts included) with requests at once. The other
    # unit tests (parsers, codecs, one-thread host tests) and the browser, world and
    # interop tests are left out to keep the test command's time down; so is lab_relays,
    # whose test of a browser leaving after 2 s needs the probe to dial within that time,
    # which the service under ThreadSanitizer on two cores does not. A race fails the unit
    # test (exit status 66) or the lab test (tests/lab/lab.py reads the service's log).
    # The service runs two I/O threads here (it runs one by default), so that connections
    # and probes on different threads meet.
    NINJA_TARGETS=(networkdiagnostic-service core_test networkdiagnostic_test api_test)
    configure_and_build build-tsan -DCMAKE_BUILD_TYPE=Debug -DND_TSAN=ON -DND_TESTS=ON
    ND_TEST_IO_THREADS=2 TSAN_OPTIONS="second_deadlock_stack=1:suppressions=$ROOT/tools/tsan.supp" \
      run_ctest build-tsan -j "$JOBS" --output-on-failure --timeout 900 \
      -R "^((core_test|networkdiagnostic_test|api_test)(\\..*)?|lab_http|lab_load|lab_origin)\$" ||
      status=$?
    exit $status
    ;;
  fuzz)
    [[ $# -ge 2 ]] || { echo "usage: $0 fuzz MINUTES [TARGET...]" >&2; exit 2; }
    install_packages "${BUILD_PACKAGES[@]}" "${TEST_PACKAGES[@]}"
    build_fuzzers
    shift
    exec python3 tools/fuzz.py run build-fuzz "$@"
    ;;
  fuzz-merge)
    install_packages "${BUILD_PACKAGES[@]}" "${TEST_PACKAGES[@]}"
    build_fuzzers
    shift
    exec python3 tools/fuzz.py merge build-fuzz "$@"
    ;;
  package)
    # From the start command's Release tree (an owner who ran start compiles nothing
    # again), which has no tests: test builds read ND_TEST_* variables, which the shipped
    # program must not. Everything but the package's path goes to standard error.
    install_packages "${BUILD_PACKAGES[@]}" "${PACKAGE_PACKAGES[@]}" >&2
    NINJA_TARGETS=(networkdiagnostic-service package-files)
    configure_and_build build-release -DCMAKE_BUILD_TYPE=Release -DND_TESTS=OFF >&2
    rm -f build-release/networkdiagnostic_*.deb
    (cd build-release && cpack -G DEB >&2)
    ls "$ROOT"/build-release/networkdiagnostic_*_amd64.deb
    ;;
  bench)
    install_packages "${BUILD_PACKAGES[@]}" "${TEST_PACKAGES[@]}" "${BENCH_PACKAGES[@]}"
    install_node_modules
    NINJA_TARGETS=(networkdiagnostic-service dnsaddr_cli stun_cli p2p_host_bench server_bench p2p_host_cli p2p_browser_listener)
    configure_and_build build-bench -DCMAKE_BUILD_TYPE=Release -DND_TESTS=ON
    exec python3 tests/bench/run_all.py build-bench
    ;;
  *)
    echo "usage: $0 start|test|package|bench|fuzz MINUTES [TARGET...]|fuzz-merge [TARGET...]" >&2
    exit 2
    ;;
esac
