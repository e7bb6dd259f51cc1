// Owners for the kernel handles the program opens. Windows has two "no
// handle" values: CreateFileW fails with INVALID_HANDLE_VALUE, most other
// calls with NULL, so the owner takes the convention as a policy.
#ifndef LAUNCHER_WIN32_SCOPED_HANDLE_H_
#define LAUNCHER_WIN32_SCOPED_HANDLE_H_

#include <windows.h>

#include <utility>

namespace launcher::win32 {

struct NullHandleTraits {
  static HANDLE Invalid() { return nullptr; }
};
struct FileHandleTraits {
  static HANDLE Invalid() { return INVALID_HANDLE_VALUE; }
};

template <typename Traits>
class ScopedHandle {
 public:
  ScopedHandle() = default;
  explicit ScopedHandle(HANDLE handle) : handle_(handle) {}
  ScopedHandle(ScopedHandle&& other) noexcept : handle_(other.release()) {}
  ScopedHandle& operator=(ScopedHandle&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  ScopedHandle(const ScopedHandle&) = delete;
  ScopedHandle& operator=(const ScopedHandle&) = delete;
  ~ScopedHandle() { reset(); }

  HANDLE get() const { return handle_; }
  bool valid() const { return handle_ != Traits::Invalid() && handle_ != nullptr; }
  HANDLE release() { return std::exchange(handle_, Traits::Invalid()); }
  // Close failures are of no use to anyone here and are ignored.
  void reset(HANDLE handle = Traits::Invalid()) {
    if (valid()) CloseHandle(handle_);
    handle_ = handle;
  }

 private:
  HANDLE handle_ = Traits::Invalid();
};

using Handle = ScopedHandle<NullHandleTraits>;
using FileHandle = ScopedHandle<FileHandleTraits>;

}  // namespace launcher::win32

#endif  // LAUNCHER_WIN32_SCOPED_HANDLE_H_
