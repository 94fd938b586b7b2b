// Ctrl+C and Ctrl+Break reach a console process as calls of its control handler on a thread the
// system makes for them; the handler only signals an event that the runner waits for.
#include <windows.h>

#include "platform/interrupt.h"

namespace quenlith::platform {
namespace {

// Manual reset: once set it stays set, so later interrupts change nothing.
HANDLE InterruptEvent() {
  static const HANDLE event = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  return event;
}

BOOL WINAPI OnConsoleControl(DWORD control) {
  if (control == CTRL_C_EVENT || control == CTRL_BREAK_EVENT) {
    ::SetEvent(InterruptEvent());
    return TRUE;
  }
  // Closing the console, logging off and shutting down keep the system's default action.
  return FALSE;
}

}  // namespace

void CaptureInterrupts() {
  (void)InterruptEvent();
  // A process started in a new process group inherits Ctrl+C as ignored; take it back.
  ::SetConsoleCtrlHandler(nullptr, FALSE);
  ::SetConsoleCtrlHandler(&OnConsoleControl, TRUE);
}

void WaitForInterrupt() { ::WaitForSingleObject(InterruptEvent(), INFINITE); }

}  // namespace quenlith::platform
