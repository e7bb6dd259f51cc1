#include "tests/faults/seam_log.h"

#include <sstream>

namespace launcher::faults {
namespace {

unsigned HexDigit(char c) {
  if (c >= '0' && c <= '9') return static_cast<unsigned>(c - '0');
  return static_cast<unsigned>(c - 'a' + 10);
}

std::string ReadFileBytes(const std::wstring& path) {
  const HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                  nullptr, OPEN_EXISTING, 0, nullptr);
  std::string bytes;
  if (file == INVALID_HANDLE_VALUE) return bytes;
  char buffer[65536];
  DWORD got = 0;
  while (ReadFile(file, buffer, sizeof(buffer), &got, nullptr) && got > 0)
    bytes.append(buffer, got);
  CloseHandle(file);
  return bytes;
}

}  // namespace

const std::string& SeamCall::Raw(const std::string& key) const {
  static const std::string kMissing = "(missing)";
  const auto found = fields.find(key);
  return found == fields.end() ? kMissing : found->second;
}

std::uint64_t SeamCall::Number(const std::string& key) const {
  const std::string& raw = Raw(key);
  if (raw.rfind("0x", 0) != 0) return 0;
  return std::stoull(raw.substr(2), nullptr, 16);
}

std::wstring SeamCall::Text(const std::string& key) const {
  const std::string& raw = Raw(key);
  std::wstring text;
  if (raw.rfind("u:", 0) != 0) return text;
  for (std::size_t at = 2; at + 4 <= raw.size(); at += 4) {
    unsigned unit = 0;
    for (std::size_t i = 0; i < 4; ++i) unit = unit * 16 + HexDigit(raw[at + i]);
    text.push_back(static_cast<wchar_t>(unit));
  }
  return text;
}

std::string SeamCall::Bytes(const std::string& key) const {
  const std::string& raw = Raw(key);
  std::string bytes;
  if (raw.rfind("b:", 0) != 0) return bytes;
  for (std::size_t at = 2; at + 2 <= raw.size(); at += 2) {
    bytes.push_back(static_cast<char>(HexDigit(raw[at]) * 16 + HexDigit(raw[at + 1])));
  }
  return bytes;
}

SeamLog ReadSeamLog(const std::wstring& path) {
  SeamLog log;
  std::istringstream lines(ReadFileBytes(path));
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream words(line);
    SeamCall call;
    words >> call.function;
    std::string word;
    while (words >> word) {
      const std::size_t equals = word.find('=');
      if (equals == std::string::npos) continue;
      call.fields[word.substr(0, equals)] = word.substr(equals + 1);
    }
    call.n = static_cast<unsigned>(std::stoul(call.Raw("n")));
    log.push_back(std::move(call));
  }
  return log;
}

std::vector<const SeamCall*> CallsOf(const SeamLog& log, const std::string& function) {
  std::vector<const SeamCall*> calls;
  for (const SeamCall& call : log) {
    if (call.function == function) calls.push_back(&call);
  }
  return calls;
}

bool StartedAChild(const SeamLog& log) {
  for (const SeamCall* call : CallsOf(log, "CreateProcessW")) {
    if (call->Succeeded()) return true;
  }
  return false;
}

}  // namespace launcher::faults
