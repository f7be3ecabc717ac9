# Third-party libraries, all from Debian packages (scripts/setup-debian.sh installs them).

set(THREADS_PREFER_PTHREAD_FLAG ON)
find_package(Threads REQUIRED)
find_package(OpenSSL 3.0 REQUIRED)
find_package(PkgConfig REQUIRED)
pkg_check_modules(LIBEVENT REQUIRED IMPORTED_TARGET libevent>=2.1 libevent_pthreads libevent_openssl)
pkg_check_modules(JSONC REQUIRED IMPORTED_TARGET json-c)
pkg_check_modules(LIBEDIT REQUIRED IMPORTED_TARGET libedit)

if(AW_BUILD_TESTS)
    find_package(GTest REQUIRED)
endif()
if(AW_BUILD_BENCH)
    find_package(benchmark REQUIRED)
endif()
