# Tests of the WiFly driver and the coverage server client on the chip model.
add_executable(wifly_driver_tests
  wifly_channel_test.cpp
  wifly_join_rssi_test.cpp
  wifly_telvora_test.cpp
  wifly_parsers_fuzz_test.cpp
  kernel_hooks.cpp)
target_include_directories(wifly_driver_tests PRIVATE ${CMAKE_CURRENT_LIST_DIR})
target_link_libraries(wifly_driver_tests PRIVATE device_library protocol sim_chip sim_console sim_system_init sim_wifly GTest::gmock_main)
gtest_discover_tests(wifly_driver_tests DISCOVERY_MODE PRE_TEST)
