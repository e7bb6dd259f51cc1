// The executable search's questions, answered by the file system: a
// path's attributes, its target's, and two paths' identities.
#ifndef LAUNCHER_WIN32_FILE_PROBE_H_
#define LAUNCHER_WIN32_FILE_PROBE_H_

#include "launcher/exec_search.h"

namespace launcher::win32 {

class Win32FileProbe final : public FileProbe {
 public:
  FileAttributes Attributes(const std::u16string& path) override;
  FileAttributes TargetAttributes(const std::u16string& path) override;
  bool SameFile(const std::u16string& a, const std::u16string& b) override;
};

}  // namespace launcher::win32

#endif  // LAUNCHER_WIN32_FILE_PROBE_H_
