#include <csignal>

#include "platform/interrupt.h"

namespace quenlith::platform {

namespace {

sigset_t InterruptSet() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  return set;
}

}  // namespace

void CaptureInterrupts() {
  // Blocked in every thread, SIGINT is only ever taken by sigwait below; once the runner has
  // taken one, later ones stay pending and do nothing.
  const sigset_t set = InterruptSet();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void WaitForInterrupt() {
  const sigset_t set = InterruptSet();
  int signal_number = 0;
  while (sigwait(&set, &signal_number) != 0) {
  }
}

}  // namespace quenlith::platform
