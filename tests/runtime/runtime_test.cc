// The runtime the launcher carries (launcher/runtime/runtime.cc), linked on
// its own into a program as freestanding as the launcher. Each function is
// called through a volatile pointer, so that the compiler cannot answer
// with its built-in knowledge instead. Exits with the number of failed
// checks, naming each on standard output.
#include <windows.h>

#include <cstddef>
#include <new>

extern "C" {
void* memcpy(void*, const void*, std::size_t);
void* memmove(void*, const void*, std::size_t);
void* memset(void*, int, std::size_t);
int memcmp(const void*, const void*, std::size_t);
std::size_t strlen(const char*);
}

namespace {

void* (*volatile copy)(void*, const void*, std::size_t) = memcpy;
void* (*volatile move)(void*, const void*, std::size_t) = memmove;
void* (*volatile fill)(void*, int, std::size_t) = memset;
int (*volatile compare)(const void*, const void*, std::size_t) = memcmp;
std::size_t (*volatile length)(const char*) = strlen;

unsigned failures = 0;

void Say(const char* text, std::size_t size) {
  DWORD written = 0;
  WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), text, static_cast<DWORD>(size), &written, nullptr);
}

void Check(bool passed, const char* what) {
  if (passed) return;
  ++failures;
  Say("FAIL: ", 6);
  Say(what, length(what));
  Say("\n", 1);
}

bool Same(const char* a, const char* b, std::size_t count) { return compare(a, b, count) == 0; }

}  // namespace

extern "C" [[noreturn]] void RuntimeTestEntry() {
  // A line before the first check, as every test program writes one: one
  // that ends having written nothing is taken for one that never started.
  static const char kStarting[] = "checking the launcher's runtime\n";
  Say(kStarting, sizeof(kStarting) - 1);

  char buffer[8] = "abcdefg";
  Check(copy(buffer, "XYZ", 3) == buffer && Same(buffer, "XYZdefg", 8), "memcpy");

  char ahead[8] = "abcdefg";  // overlapping, the destination first
  Check(move(ahead, ahead + 2, 4) == ahead && Same(ahead, "cdefefg", 8), "memmove forwards");
  char behind[8] = "abcdefg";  // overlapping, the destination last
  Check(move(behind + 2, behind, 4) == behind + 2 && Same(behind, "ababcdg", 8),
        "memmove backwards");

  char filled[5] = "abcd";
  Check(fill(filled + 1, 0x2A, 2) == filled + 1 && Same(filled, "a**d", 5), "memset");

  const unsigned char low[] = {0x10, 0x7F};
  const unsigned char high[] = {0x10, 0x80};
  Check(compare(low, high, 2) < 0 && compare(high, low, 2) > 0, "memcmp compares unsigned");
  Check(compare(low, high, 1) == 0 && compare(low, high, 0) == 0, "memcmp stops at the count");

  Check(length("launcher") == 8 && length("") == 0, "strlen");

  char* empty_a = new char[0];
  char* empty_b = new char[0];
  Check(empty_a != nullptr && empty_b != nullptr && empty_a != empty_b,
        "new of nothing gives distinct memory");
  delete[] empty_a;
  delete[] empty_b;
  char* large = new char[1 << 20];
  fill(large, 0x5A, 1 << 20);
  Check(large[0] == 0x5A && large[(1 << 20) - 1] == 0x5A, "new of a mebibyte");
  delete[] large;

  ExitProcess(failures);
}
