# Every dependency comes from Debian's packages; nothing is downloaded.
find_package(Threads REQUIRED)
find_package(Boost 1.81 REQUIRED COMPONENTS json url)
find_package(OpenSSL REQUIRED)
find_package(SQLite3 REQUIRED)
find_package(PkgConfig REQUIRED)
find_package(spdlog REQUIRED)
# The metrics registry and text exposition only; the service serves /metrics itself.
find_package(prometheus-cpp CONFIG REQUIRED)
pkg_check_modules(PCRE2 REQUIRED IMPORTED_TARGET libpcre2-8)
pkg_check_modules(UTF8PROC REQUIRED IMPORTED_TARGET libutf8proc)

# Boost.Asio/Beast: header-only, C++20 coroutines.
add_library(rag_boost INTERFACE)
target_link_libraries(rag_boost INTERFACE Boost::boost Boost::json Boost::url OpenSSL::SSL OpenSSL::Crypto Threads::Threads)
target_compile_definitions(rag_boost INTERFACE BOOST_ASIO_NO_DEPRECATED)
