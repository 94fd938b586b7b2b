// The Windows entry point: the command line arrives as UTF-16 and goes on as UTF-8.
#include <windows.h>
// windows.h first: the C runtime's mode functions use its types.
#include <fcntl.h>
#include <io.h>

#include <cstdio>
#include <string>
#include <vector>

#include "main/startup.h"
#include "platform/windows_text.h"

int wmain(int argc, wchar_t** argv) {
  // Text mode would turn "\n" into "\r\n" in everything written through the C runtime.
  ::_setmode(::_fileno(stdout), _O_BINARY);
  ::_setmode(::_fileno(stderr), _O_BINARY);

  std::vector<std::string> arguments;
  arguments.reserve(static_cast<std::size_t>(argc));
  for (int i = 0; i < argc; ++i) arguments.push_back(quenlith::platform::windows::Narrow(argv[i]));
  std::vector<char*> pointers;
  pointers.reserve(arguments.size() + 1);
  for (std::string& argument : arguments) pointers.push_back(argument.data());
  pointers.push_back(nullptr);
  return quenlith::RunMain(argc, pointers.data());
}
