/*
 * Prints a notice to stderr and exits, ignoring its arguments.
 */
#include <cstdio>

int main(int argc, char** argv) {
  std::fputs("vireoproxy: not wired yet\n", stderr);
  // Nonzero, so a calling script sees failure.
  return 1;
}
