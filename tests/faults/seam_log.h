// Reads the log that the fault-injection seam (seam.cc) writes: one call a
// line, "<Name> n=<call number> <key>=<value>...".
#ifndef TESTS_FAULTS_SEAM_LOG_H_
#define TESTS_FAULTS_SEAM_LOG_H_

#include <windows.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace launcher::faults {

struct SeamCall {
  std::string function;
  unsigned n = 0;
  std::map<std::string, std::string> fields;

  bool Has(const std::string& key) const { return fields.count(key) > 0; }
  const std::string& Raw(const std::string& key) const;
  // A number or handle ("0x.." or "null", which reads 0).
  std::uint64_t Number(const std::string& key) const;
  // "u:" text, decoded; zeros inside are kept.
  std::wstring Text(const std::string& key) const;
  // "b:" bytes, decoded.
  std::string Bytes(const std::string& key) const;
  bool Failed() const { return Has("fault"); }
  bool Succeeded() const { return !Failed() && Number("ret") != 0; }
};

using SeamLog = std::vector<SeamCall>;

SeamLog ReadSeamLog(const std::wstring& path);

// The calls of one function, in order.
std::vector<const SeamCall*> CallsOf(const SeamLog& log, const std::string& function);

// True when the launcher started a process.
bool StartedAChild(const SeamLog& log);

}  // namespace launcher::faults

#endif  // TESTS_FAULTS_SEAM_LOG_H_
