#pragma once

// Windows only: which of its two roads the program takes.
namespace quenlith::service::windows {

/// True when the Service Control Manager started this process, so that it must run under the
/// service dispatcher; false for a start from a console or another program. Decided once per
/// process.
bool InServiceMode();

}  // namespace quenlith::service::windows
