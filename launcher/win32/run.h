#ifndef LAUNCHER_WIN32_RUN_H_
#define LAUNCHER_WIN32_RUN_H_

namespace launcher::win32 {

// The program's whole run: search, start, and on failure the one line.
void RunLauncher();

}  // namespace launcher::win32

#endif  // LAUNCHER_WIN32_RUN_H_
