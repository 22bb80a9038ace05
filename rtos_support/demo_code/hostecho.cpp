// Host console print: one call of the low-level write on handle 0, whose result (the
// count of bytes not written) goes back to the caller unchanged.
#include "hostecho.h"

#include <cstring>

#define LIBSTUB_SYS_WRITE __write

int hostecho(char* cpstring) {
  const std::size_t slen = std::strlen(cpstring);
  const int res = LIBSTUB_SYS_WRITE(0, cpstring, slen);
  return res;
}
