/*
 * Prints the line "hello" on standard output and exits with status 0.
 */
#include <iostream>

int main() {
  std::cout << "hello\n";
  return 0;
}
