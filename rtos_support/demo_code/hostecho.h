// Prints a text on the console of the debugger host attached to the board, straight
// through the C library's low-level write, with no formatting and no copy.
#pragma once

#include <cstddef>

// The C library's low-level write: writes `count` bytes at `buffer` on host handle
// `handle`; 0 when every byte was written, otherwise the number of bytes not written.
// Each machine's platform provides it (the debugger's write request on the board).
int __write(int handle, const char* buffer, std::size_t count);

// Writes `cpstring` up to, not including, its terminating zero on handle 0 and returns
// the low-level write's result unchanged.
int hostecho(char* cpstring);
