#include <cstdio>

int main() {
  std::puts("ragctl");
  return 0;
}
