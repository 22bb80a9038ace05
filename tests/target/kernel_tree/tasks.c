// Stand-in for the V6.1.1 release's tasks.c, for the test of ROVER_KERNEL_SOURCE: our
// kernel's source of the same part, which is C++ (ROVER_KERNEL_SOURCE_LANGUAGE=CXX).
#include "../../../kernel/src/tasks.cpp"
