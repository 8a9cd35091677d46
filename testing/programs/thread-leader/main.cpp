// Prints "ready" once its second thread runs, then ends its main thread only.
// The second thread sleeps until the process is killed.
#include <pthread.h>
#include <unistd.h>

#include <cstdio>

namespace {

void* sleeper(void*) {
  for (;;) ::pause();
  return nullptr;
}

}  // namespace

int main() {
  pthread_t t;
  if (pthread_create(&t, nullptr, sleeper, nullptr) != 0) return 1;
  std::puts("ready");
  std::fflush(stdout);
  pthread_exit(nullptr);
}
