#pragma once

namespace quenlith {

/// The whole life of the process: start-up, serving, stop. Returns the exit status.
int RunMain(int argc, char** argv);

}  // namespace quenlith
