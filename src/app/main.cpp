// Process entry. The window and its web view are not part of this build yet.
#include <cstdio>

int main() {
  std::fputs("Veltrano: the desktop window is not built yet; the engine and its tests are.\n", stderr);
  return 101;
}
