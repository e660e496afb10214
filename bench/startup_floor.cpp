// The start-up floor beside the program refusing a command: the least a C++
// program linked with libcrypto pays to start, refuse and end. It loads
// libstdc++ and libcrypto (the build links both in although little of
// either is called, and one call into libcrypto runs it), writes the same
// refusal line to standard error and exits with the same status 2.
#include <openssl/crypto.h>

#include <cstdio>

int main() {
  if (OpenSSL_version_num() == 0) return 1;
  std::fputs("unsupported experiment arguments\n", stderr);
  return 2;
}
