# Tests of the Wi-Fi module model (included from tests/CMakeLists.txt).
find_package(Threads REQUIRED)
find_package(PkgConfig REQUIRED)
pkg_check_modules(WIFLY_HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)
add_executable(wifly_module_tests
  wifly_module_test.cpp
  wifly_module_http_test.cpp
  wifly_module_faults_test.cpp
  wifly_module_options_test.cpp)
target_link_libraries(wifly_module_tests PRIVATE sim_wifly GTest::gmock_main PkgConfig::WIFLY_HTTPLIB Threads::Threads)
gtest_discover_tests(wifly_module_tests DISCOVERY_TIMEOUT 60)
