#pragma once

namespace quenlith::platform {

/// Takes the interrupt (Ctrl+C, SIGINT) away from its default action for the whole process.
/// Must run before any thread starts, so that every thread inherits it.
void CaptureInterrupts();

/// Blocks until an interrupt arrives. Later interrupts are swallowed for the rest of the process.
void WaitForInterrupt();

}  // namespace quenlith::platform
