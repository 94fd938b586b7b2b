/*
 * Captures the calling thread's stack through backtrace and returns its frames as text.
 */
#include <execinfo.h>

#include <cstdlib>
#include <memory>

#include "platform/call_stack.h"

namespace quenlith::platform {

std::vector<std::string> CurrentCallStack() {
  constexpr int kMaxFrames = 64;
  void* frames[kMaxFrames];
  const int count = ::backtrace(frames, kMaxFrames);
  // The pointers and their texts share one malloc'ed block, so a single free releases everything,
  // after the loop has copied the strings.
  std::unique_ptr<char*, decltype(&std::free)> symbols(::backtrace_symbols(frames, count),
                                                       &std::free);
  std::vector<std::string> out;
  if (!symbols) {
    return out;
  }
  // Frame 0 is this function.
  for (int i = 1; i < count; ++i) {
    out.emplace_back(symbols.get()[i]);
  }
  return out;
}

}  // namespace quenlith::platform
