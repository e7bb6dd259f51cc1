// The vendor's product itself, built for the build machine.
#include <cstdio>

int main() {
  std::puts("Acme product");
  return 0;
}
