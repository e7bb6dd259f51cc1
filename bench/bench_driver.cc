// Times the launcher against the floor program under one system: each run
// is measured from the creation call to the process's end, and the two
// programs alternate (and swap order every round) so that drift in the
// machine's speed hits both alike.
// usage: bench_driver LAUNCHER FLOOR ROUNDS
#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

namespace {

double RunOnce(const std::wstring& program) {
  std::wstring command_line = L"\"" + program + L"\"";
  STARTUPINFOW startup{};
  startup.cb = sizeof(startup);
  PROCESS_INFORMATION process{};
  LARGE_INTEGER start, end, frequency;
  QueryPerformanceFrequency(&frequency);
  QueryPerformanceCounter(&start);
  if (!CreateProcessW(program.c_str(), command_line.data(), nullptr, nullptr, FALSE, 0, nullptr,
                      L"C:\\", &startup, &process)) {
    std::fprintf(stderr, "cannot start %ls: %lu\n", program.c_str(), GetLastError());
    ExitProcess(1);
  }
  WaitForSingleObject(process.hProcess, INFINITE);
  QueryPerformanceCounter(&end);
  CloseHandle(process.hThread);
  CloseHandle(process.hProcess);
  return 1000.0 * static_cast<double>(end.QuadPart - start.QuadPart) /
         static_cast<double>(frequency.QuadPart);
}

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const std::size_t middle = values.size() / 2;
  return values.size() % 2 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc != 4) return 2;
  const std::wstring launcher = argv[1];
  const std::wstring floor = argv[2];
  const int rounds = _wtoi(argv[3]);
  // The launcher finds the stand-in through PATH; the floor knows where it is.
  SetEnvironmentVariableW(L"PATH", L"C:\\bench");

  // One of each first, unmeasured: loads both into the system's caches.
  RunOnce(launcher);
  RunOnce(floor);
  std::vector<double> launcher_ms, floor_ms, ratios;
  for (int round = 0; round < rounds; ++round) {
    double l, f;
    if (round % 2 == 0) {
      l = RunOnce(launcher);
      f = RunOnce(floor);
    } else {
      f = RunOnce(floor);
      l = RunOnce(launcher);
    }
    launcher_ms.push_back(l);
    floor_ms.push_back(f);
    ratios.push_back(l / f);
    Sleep(20);  // let the stand-ins end before the next round
  }
  std::printf("rounds: %d\n", rounds);
  std::printf("launcher median: %.2f ms\n", Median(launcher_ms));
  std::printf("floor median: %.2f ms\n", Median(floor_ms));
  std::printf("median of pair ratios: %.3f\n", Median(ratios));
  return 0;
}
