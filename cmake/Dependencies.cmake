# System libraries from Debian, found once for every target.
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(OpenSSL 3 REQUIRED)
find_package(nlohmann_json 3 REQUIRED)
find_package(ICU REQUIRED COMPONENTS uc i18n)
find_package(GTest REQUIRED)

pkg_check_modules(SODIUM REQUIRED IMPORTED_TARGET libsodium)

# Standalone Asio is header-only; it needs no link library beyond threads.
add_library(slate_asio INTERFACE)
# Asio decides between aligned_alloc and operator new for its recycled
# memory by whether a standard header came before its own: files that
# include it first and files that do not would otherwise pair one's
# allocation with the other's deallocation. Every file takes aligned_alloc.
target_compile_definitions(slate_asio INTERFACE ASIO_STANDALONE ASIO_NO_DEPRECATED ASIO_HAS_STD_ALIGNED_ALLOC=1)
target_link_libraries(slate_asio INTERFACE Threads::Threads)
