// memset for the image. newlib's is built for long buffers (it aligns, then stores words, 164
// bytes of code); the image's only caller is the zero fill of MX_TIM3_Init's three records on
// the stack, once at start-up, so a byte loop serves. It is the whole memset (any value, any
// length), so any other caller gets the standard behaviour.
#include <stddef.h>

// Without this the compiler may recognise the loop as a memset and call itself.
extern "C" __attribute__((optimize("no-tree-loop-distribute-patterns"))) void* memset(void* dest, int c, size_t n) {
  unsigned char* d = static_cast<unsigned char*>(dest);
  while (n != 0) {
    *d++ = static_cast<unsigned char>(c);
    --n;
  }
  return dest;
}
