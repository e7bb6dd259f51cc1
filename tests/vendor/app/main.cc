// The vendor's own program, built with the vendor's own options and the
// normal runtime, beside its launchers.
#include <cstdio>

int main() {
  std::puts("Acme");
  return 0;
}
