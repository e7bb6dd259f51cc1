#ifndef LAUNCHER_WIN32_STANDARD_OUTPUT_H_
#define LAUNCHER_WIN32_STANDARD_OUTPUT_H_

#include <windows.h>

#include <string_view>

namespace launcher::win32 {

// Writes `line` (UTF-8) to `output` by the rules of line_output.h. A handle
// of INVALID_HANDLE_VALUE means there is no standard output: nothing is
// written. Any other value, NULL included, is tried; failures are ignored.
void WriteToStandardOutput(HANDLE output, std::string_view line);

}  // namespace launcher::win32

#endif  // LAUNCHER_WIN32_STANDARD_OUTPUT_H_
