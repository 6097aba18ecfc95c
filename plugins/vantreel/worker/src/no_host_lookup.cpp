// The provider looks up no host names: it reaches the Engine over a Unix
// socket. Linked with the C library's archive (see CMakeLists.txt), a
// lookup would need the C library's shared name-service modules at run
// time; the one code that could ask for one, Asio's resolver, is linked
// to this refusal instead (--wrap=getaddrinfo).
#include <netdb.h>

extern "C" int __wrap_getaddrinfo(const char*, const char*, const addrinfo*, addrinfo** result) {
  *result = nullptr;
  return EAI_FAIL;
}
