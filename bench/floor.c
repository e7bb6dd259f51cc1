/* The floor the launcher is measured against: the least a program can do
 * to start the handler. It starts the stand-in at its known path with a
 * fixed command line and the null device as standard streams, and ends. */
#include <windows.h>

int main(void) {
  SECURITY_ATTRIBUTES inheritable = {sizeof(inheritable), NULL, TRUE};
  HANDLE input = CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                             &inheritable, OPEN_EXISTING, 0, NULL);
  HANDLE output = CreateFileW(L"NUL", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                              &inheritable, OPEN_EXISTING, 0, NULL);
  wchar_t command_line[] = L"rundll32 url.dll,FileProtocolHandler https://www.example.com/";
  STARTUPINFOW startup = {sizeof(startup)};
  PROCESS_INFORMATION process;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = input;
  startup.hStdOutput = output;
  startup.hStdError = output;
  if (CreateProcessW(L"C:\\bench\\rundll32.exe", command_line, NULL, NULL, TRUE, 0, NULL, NULL,
                     &startup, &process)) {
    CloseHandle(process.hThread);
  }
  CloseHandle(input);
  CloseHandle(output);
  return 0;
}
