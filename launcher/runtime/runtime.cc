// Why this file exists: the launcher is linked without any C or C++ runtime
// library (no msvcrt.dll, no libstdc++, no start-up code), so that it
// imports KERNEL32 alone, stays small, and carries no third-party code but
// the compiler's own support routines. What the compiler and the standard
// containers still expect from a runtime is defined here, over KERNEL32:
//
//   - allocation (operator new and delete) over the process heap;
//   - memcpy, memmove, memset, memcmp and strlen, which the compiler and the
//     string classes call;
//   - the library's failure hooks (a length beyond what a container can
//     hold, say) and the pure-virtual-call hook.
//
// Running out of memory, or any of the hooks, ends the process at once with
// status 0, as every run of the launcher ends: nothing more is attempted.
//
// The tests, the fuzzers and the sanitizer build compile the same sources
// against the normal runtime and never link this file.
#include <windows.h>

#include <cstddef>
#include <new>

namespace {

[[noreturn]] void Stop() { ExitProcess(0); }

void* Allocate(std::size_t size) {
  const HANDLE heap = GetProcessHeap();
  if (heap == nullptr) Stop();
  // For a zero size HeapAlloc gives a block of its own, as new requires.
  void* memory = HeapAlloc(heap, 0, size);
  if (memory == nullptr) Stop();
  return memory;
}

void Release(void* memory) {
  const HANDLE heap = GetProcessHeap();
  if (memory != nullptr && heap != nullptr) HeapFree(heap, 0, memory);
}

}  // namespace

void* operator new(std::size_t size) { return Allocate(size); }
void* operator new[](std::size_t size) { return Allocate(size); }
void operator delete(void* memory) noexcept { Release(memory); }
void operator delete[](void* memory) noexcept { Release(memory); }
void operator delete(void* memory, std::size_t) noexcept { Release(memory); }
void operator delete[](void* memory, std::size_t) noexcept { Release(memory); }

namespace std {
[[noreturn]] void __throw_bad_alloc() { Stop(); }
[[noreturn]] void __throw_bad_array_new_length() { Stop(); }
[[noreturn]] void __throw_length_error(const char*) { Stop(); }
[[noreturn]] void __throw_logic_error(const char*) { Stop(); }
[[noreturn]] void __throw_out_of_range(const char*) { Stop(); }
[[noreturn]] void __throw_out_of_range_fmt(const char*, ...) { Stop(); }
}  // namespace std

extern "C" {

[[noreturn]] void __cxa_pure_virtual() { Stop(); }

// N.B. This file is built with -fno-builtin and without loop-to-call
// rewriting, or the compiler would turn these loops back into calls to
// themselves.
void* memcpy(void* destination, const void* source, std::size_t count) {
  auto* to = static_cast<unsigned char*>(destination);
  const auto* from = static_cast<const unsigned char*>(source);
  while (count-- > 0) *to++ = *from++;
  return destination;
}

void* memmove(void* destination, const void* source, std::size_t count) {
  auto* to = static_cast<unsigned char*>(destination);
  const auto* from = static_cast<const unsigned char*>(source);
  if (to < from) {
    while (count-- > 0) *to++ = *from++;
  } else {
    while (count-- > 0) to[count] = from[count];
  }
  return destination;
}

void* memset(void* destination, int value, std::size_t count) {
  auto* to = static_cast<unsigned char*>(destination);
  while (count-- > 0) *to++ = static_cast<unsigned char>(value);
  return destination;
}

int memcmp(const void* a, const void* b, std::size_t count) {
  const auto* left = static_cast<const unsigned char*>(a);
  const auto* right = static_cast<const unsigned char*>(b);
  for (; count > 0; --count, ++left, ++right) {
    if (*left != *right) return *left < *right ? -1 : 1;
  }
  return 0;
}

std::size_t strlen(const char* text) {
  std::size_t length = 0;
  while (text[length] != '\0') ++length;
  return length;
}

}  // extern "C"
