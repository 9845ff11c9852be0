#include <cstdio>
int main(int argc, char**) {
  if (argc < 2) {
    std::fputs("Specify maximal buffer size\n", stderr);
    return 2;
  }
  return 0;
}
