/* The ceiling for the call benchmarks: a bare process that answers every
 * frame on its standard input by writing the same frame back, buffered the
 * way a plugin cannot be (it flushes once per batch of frames read). */
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

static unsigned char in[1 << 20];
static size_t have = 0;

static int write_all(const unsigned char* p, size_t n) {
  while (n > 0) {
    ssize_t w = write(1, p, n);
    if (w <= 0) return -1;
    p += w;
    n -= (size_t)w;
  }
  return 0;
}

int main(void) {
  for (;;) {
    ssize_t got = read(0, in + have, sizeof(in) - have);
    if (got <= 0) return 0;
    have += (size_t)got;
    size_t pos = 0;
    while (have - pos >= 4) {
      uint32_t len = ((uint32_t)in[pos] << 24) | ((uint32_t)in[pos + 1] << 16) | ((uint32_t)in[pos + 2] << 8) | in[pos + 3];
      if (have - pos - 4 < len) break;
      pos += 4 + len;
    }
    if (pos > 0 && write_all(in, pos) != 0) return 1;
    memmove(in, in + pos, have - pos);
    have -= pos;
  }
}
