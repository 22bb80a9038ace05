# The start-up with the Wi-Fi module model (included from this folder's CMakeLists.txt).
add_executable(wifly_system_tests wifly_startup_test.cpp)
target_link_libraries(wifly_system_tests PRIVATE application sim_chip sim_console sim_system_init sim_wifly rover_test_support
                      GTest::gmock_main)
target_include_directories(wifly_system_tests PRIVATE ${ROVER_GENERATED_DIR})
gtest_discover_tests(wifly_system_tests DISCOVERY_MODE PRE_TEST)

add_executable(wifly_rover_sim_tests wifly_rover_sim_test.cpp)
target_link_libraries(wifly_rover_sim_tests PRIVATE GTest::gmock_main)
target_compile_definitions(wifly_rover_sim_tests PRIVATE ROVER_SIM_PATH="$<TARGET_FILE:rover-sim>")
add_dependencies(wifly_rover_sim_tests rover-sim)
gtest_discover_tests(wifly_rover_sim_tests DISCOVERY_MODE PRE_TEST)
