// Reads an executable's resources the way Windows does (resource
// enumeration, FindResourceExW/LoadResource, the version API) and writes
// what it sees as JSON, every text as UTF-8 in hex so nothing needs escaping.
// usage: probe_resources IMAGE OUTPUT.json
#include <windows.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

std::string Hex(const void* data, std::size_t size) {
  static const char kDigits[] = "0123456789abcdef";
  std::string hex;
  const auto* bytes = static_cast<const unsigned char*>(data);
  for (std::size_t i = 0; i < size; ++i) {
    hex.push_back(kDigits[bytes[i] >> 4]);
    hex.push_back(kDigits[bytes[i] & 15]);
  }
  return hex;
}

std::string Utf8Hex(const wchar_t* text, int length) {
  const int size = WideCharToMultiByte(CP_UTF8, 0, text, length, nullptr, 0, nullptr, nullptr);
  std::string bytes(size, '\0');
  WideCharToMultiByte(CP_UTF8, 0, text, length, bytes.data(), size, nullptr, nullptr);
  return '"' + Hex(bytes.data(), bytes.size()) + '"';
}

std::string NameJson(LPCWSTR name) {
  if (IS_INTRESOURCE(name)) return std::to_string(reinterpret_cast<UINT_PTR>(name));
  return Utf8Hex(name, static_cast<int>(wcslen(name)));
}

struct Enumeration {
  std::vector<std::string> entries;
};

BOOL CALLBACK OnLanguage(HMODULE, LPCWSTR type, LPCWSTR name, WORD language, LONG_PTR context) {
  reinterpret_cast<Enumeration*>(context)->entries.push_back(
      "[" + NameJson(type) + ", " + NameJson(name) + ", " + std::to_string(language) + "]");
  return TRUE;
}

BOOL CALLBACK OnName(HMODULE module, LPCWSTR type, LPWSTR name, LONG_PTR context) {
  EnumResourceLanguagesW(module, type, name, OnLanguage, context);
  return TRUE;
}

BOOL CALLBACK OnType(HMODULE module, LPWSTR type, LONG_PTR context) {
  EnumResourceNamesW(module, type, OnName, context);
  return TRUE;
}

std::string ResourceHex(HMODULE module, LPCWSTR type, LPCWSTR name, WORD language) {
  const HRSRC found = FindResourceExW(module, type, name, language);
  if (found == nullptr) return "null";
  const HGLOBAL loaded = LoadResource(module, found);
  return '"' + Hex(LockResource(loaded), SizeofResource(module, found)) + '"';
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc != 3) return 2;
  const wchar_t* image = argv[1];
  std::string json = "{\n";

  const HMODULE module =
      LoadLibraryExW(image, nullptr, LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE);
  if (module == nullptr) return 3;
  Enumeration enumeration;
  EnumResourceTypesW(module, OnType, reinterpret_cast<LONG_PTR>(&enumeration));
  json += "\"resources\": [";
  for (std::size_t i = 0; i < enumeration.entries.size(); ++i) {
    json += (i ? ", " : "") + enumeration.entries[i];
  }
  json += "],\n";
  json += "\"group_icon\": " + ResourceHex(module, MAKEINTRESOURCEW(14), L"APP", 0) + ",\n";
  json += "\"icon\": " + ResourceHex(module, MAKEINTRESOURCEW(3), MAKEINTRESOURCEW(1), 0) + ",\n";
  json += "\"manifest\": " +
          ResourceHex(module, MAKEINTRESOURCEW(24), MAKEINTRESOURCEW(1), 1033) + ",\n";
  FreeLibrary(module);

  DWORD ignored = 0;
  const DWORD size = GetFileVersionInfoSizeW(image, &ignored);
  std::vector<unsigned char> block(size);
  if (size == 0 || !GetFileVersionInfoW(image, 0, size, block.data())) return 4;
  VS_FIXEDFILEINFO* fixed = nullptr;
  UINT length = 0;
  if (!VerQueryValueW(block.data(), L"\\", reinterpret_cast<void**>(&fixed), &length)) return 5;
  json += "\"fixed\": \"" + Hex(fixed, length) + "\",\n";

  WORD* translation = nullptr;
  if (VerQueryValueW(block.data(), L"\\VarFileInfo\\Translation",
                     reinterpret_cast<void**>(&translation), &length) && length >= 4) {
    json += "\"translation\": [" + std::to_string(translation[0]) + ", " +
            std::to_string(translation[1]) + "],\n";
  }
  json += "\"strings\": {";
  const wchar_t* keys[] = {L"Comments",        L"CompanyName",      L"FileDescription",
                           L"FileVersion",     L"InternalName",     L"LegalCopyright",
                           L"LegalTrademarks", L"OriginalFilename", L"PrivateBuild",
                           L"ProductName",     L"ProductVersion",   L"SpecialBuild"};
  bool first = true;
  for (const wchar_t* key : keys) {
    const std::wstring path = std::wstring(L"\\StringFileInfo\\040904b0\\") + key;
    wchar_t* value = nullptr;
    const bool found = VerQueryValueW(block.data(), path.c_str(),
                                      reinterpret_cast<void**>(&value), &length);
    json += (first ? "" : ", ") + Utf8Hex(key, static_cast<int>(wcslen(key))) + ": " +
            (found ? Utf8Hex(value, static_cast<int>(wcsnlen(value, length))) : "null");
    first = false;
  }
  json += "}\n}\n";

  FILE* output = _wfopen(argv[2], L"wb");
  if (output == nullptr) return 6;
  fwrite(json.data(), 1, json.size(), output);
  fclose(output);
  return 0;
}
