// The C library's heap hook. The firmware allocates only from the kernel's static heap,
// so the library gets no heap at all: any hidden allocation fails visibly instead of
// growing into the main stack.
#include <cerrno>
#include <cstddef>

extern "C" void* _sbrk(std::ptrdiff_t increment) {
  (void)increment;
  errno = ENOMEM;
  return reinterpret_cast<void*>(-1);
}
