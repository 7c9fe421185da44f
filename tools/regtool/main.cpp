// vexa-reg: query, add, delete and export keys and values of the registry store.
//
//   vexa-reg query  KEY [NAME]
//   vexa-reg add    KEY [NAME TYPE DATA]     TYPE: REG_SZ, REG_EXPAND_SZ, REG_DWORD, REG_BINARY
//   vexa-reg delete KEY [NAME]               without NAME the key and all below it go
//   vexa-reg export KEY [FILE]
//
// KEY begins with HKLM, HKCU or HKCR (or the long names). The store is the one the library uses
// ($VX_REGISTRY_DIR, else the user's state directory).
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "platform/win/registry.h"

namespace {

using platform::win::ParseRegistryData;
using platform::win::ParseRegistryType;
using platform::win::RegistryTypeName;
using platform::win::SplitRegistryPath;

// Prints the usage text to standard error and returns 2, the code used for bad arguments, apart
// from 1, which is used for failures of the store itself.
int Usage() {
  std::fprintf(
      stderr,
      "usage: vexa-reg query KEY [NAME]\n"
      "       vexa-reg add KEY [NAME TYPE DATA]\n"
      "       vexa-reg delete KEY [NAME]\n"
      "       vexa-reg export KEY [FILE]\n"
      "KEY starts with HKLM, HKCU or HKCR; TYPE is REG_SZ, REG_EXPAND_SZ, REG_DWORD or REG_BINARY\n");
  return 2;
}

// Reports the operation, the key path and the registry error code on standard error, and returns 1
// for main to pass on as the exit code.
int Fail(const char* what, const std::string& key, LONG rc) {
  std::fprintf(stderr, "vexa-reg: %s %s: error %d\n", what, key.c_str(), static_cast<int>(rc));
  return 1;
}

// One value as read from a key: its name (empty for the unnamed value), its type and its raw bytes
// exactly as stored.
struct Value {
  std::string name;
  DWORD type = REG_NONE;
  std::vector<uint8_t> data;
};

// Enumerates by index until RegEnumValueA fails, so any error ends the list, not only the end of
// the values. The first call only asks for the name and the data size; the data is then read by
// name. A value that cannot be read is skipped and the enumeration goes on.
std::vector<Value> ReadValues(HKEY key) {
  std::vector<Value> out;
  for (DWORD i = 0;; ++i) {
    // The buffer and its length are set again for each index because the call overwrites chars
    // with the length of the name it found.
    std::vector<char> name(16384);
    DWORD chars = static_cast<DWORD>(name.size());
    DWORD size = 0;
    Value v;
    if (RegEnumValueA(key, i, name.data(), &chars, nullptr, &v.type, nullptr, &size) != ERROR_SUCCESS) break;
    v.name.assign(name.data(), chars);
    v.data.resize(size);
    if (RegQueryValueExA(key, v.name.c_str(), nullptr, &v.type, v.data.data(), &size) != ERROR_SUCCESS)
      continue;
    // Shrinks to the size that was actually written, which may be less than the size first
    // reported.
    v.data.resize(size);
    out.push_back(std::move(v));
  }
  return out;
}

// The 256-byte name buffer is reset through chars on each pass, since the call returns the found
// length in it.
std::vector<std::string> ReadSubKeys(HKEY key) {
  std::vector<std::string> out;
  char name[256];
  for (DWORD i = 0;; ++i) {
    DWORD chars = sizeof name;
    if (RegEnumKeyExA(key, i, name, &chars, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
    out.emplace_back(name, chars);
  }
  return out;
}

// Two lowercase hex digits per byte, with sep between bytes: {0x01, 0xab} with "," gives "01,ab".
// b holds two digits and the terminator.
std::string Hex(const std::vector<uint8_t>& data, const char* sep) {
  std::string out;
  char b[4];
  for (size_t i = 0; i < data.size(); ++i) {
    std::snprintf(b, sizeof b, "%02x", data[i]);
    if (i) out += sep;
    out += b;
  }
  return out;
}

// A string value as text: up to its first zero.
std::string AsText(const std::vector<uint8_t>& data) {
  std::string s(data.begin(), data.end());
  const size_t z = s.find('\0');
  return z == std::string::npos ? s : s.substr(0, z);
}

// Little-endian from at most the first four bytes, so shorter data leaves the high bytes zero:
// {0x2c, 0x01} gives 300.
DWORD AsDword(const std::vector<uint8_t>& data) {
  DWORD v = 0;
  for (size_t i = 0; i < data.size() && i < 4; ++i) v |= static_cast<DWORD>(data[i]) << (8 * i);
  return v;
}

// REG_DWORD shows both forms, e.g. "0x0000012c (300)". Types other than the string and DWORD types
// are shown as hex without separators.
std::string Shown(const Value& v) {
  switch (v.type) {
    case REG_SZ:
    case REG_EXPAND_SZ:
      return AsText(v.data);
    case REG_DWORD: {
      char b[32];
      std::snprintf(b, sizeof b, "0x%08x (%u)", AsDword(v.data), AsDword(v.data));
      return b;
    }
    default:
      return Hex(v.data, "");
  }
}

// Returns nullptr with *rc set to ERROR_BAD_PATHNAME when the root prefix is not recognised,
// otherwise to the result of the open. The caller closes any key returned.
HKEY OpenPath(const std::string& path, REGSAM sam, LONG* rc) {
  HKEY root = nullptr;
  std::string sub;
  if (!SplitRegistryPath(path, &root, &sub)) {
    *rc = static_cast<LONG>(ERROR_BAD_PATHNAME);
    return nullptr;
  }
  HKEY key = nullptr;
  *rc = RegOpenKeyExA(root, sub.c_str(), 0, sam, &key);
  return *rc == static_cast<LONG>(ERROR_SUCCESS) ? key : nullptr;
}

// With a name, the size is queried first and then the data. Without one, every value and then
// every subkey is listed as a full path. A nonzero result comes only from a missing value or an
// unopenable key.
int Query(const std::string& path, const char* name) {
  LONG rc = 0;
  HKEY key = OpenPath(path, KEY_READ, &rc);
  if (!key) return Fail("cannot open", path, rc);
  int result = 0;
  if (name) {
    Value v;
    v.name = name;
    DWORD size = 0;
    rc = RegQueryValueExA(key, name, nullptr, &v.type, nullptr, &size);
    if (rc == static_cast<LONG>(ERROR_SUCCESS)) {
      v.data.resize(size);
      rc = RegQueryValueExA(key, name, nullptr, &v.type, v.data.data(), &size);
      v.data.resize(size);
    }
    // Also covers the second, data-reading call failing after the size query succeeded.
    if (rc != static_cast<LONG>(ERROR_SUCCESS)) {
      result = Fail("no value", path + "\\" + name, rc);
    } else {
      std::printf("    %s    %s    %s\n", v.name.empty() ? "(Default)" : v.name.c_str(),
                  RegistryTypeName(v.type), Shown(v).c_str());
    }
  } else {
    std::printf("%s\n", path.c_str());
    for (const Value& v : ReadValues(key)) {
      std::printf("    %s    %s    %s\n", v.name.empty() ? "(Default)" : v.name.c_str(),
                  RegistryTypeName(v.type), Shown(v).c_str());
    }
    for (const std::string& s : ReadSubKeys(key)) std::printf("%s\\%s\n", path.c_str(), s.c_str());
  }
  RegCloseKey(key);
  return result;
}

// argc counts the words after KEY: 0 only creates the key, 3 sets NAME TYPE DATA, and any other
// count shows the usage. Type and data are parsed before anything is created, so bad input leaves
// the store untouched.
int Add(const std::string& path, int argc, char** argv) {
  HKEY root = nullptr;
  std::string sub;
  if (!SplitRegistryPath(path, &root, &sub))
    return Fail("bad key", path, static_cast<LONG>(ERROR_BAD_PATHNAME));
  std::vector<uint8_t> bytes;
  DWORD type = REG_NONE;
  if (argc == 3) {
    if (!ParseRegistryType(argv[1], &type)) {
      std::fprintf(stderr, "vexa-reg: unknown type %s\n", argv[1]);
      return 2;
    }
    if (!ParseRegistryData(type, argv[2], &bytes)) {
      std::fprintf(stderr, "vexa-reg: data does not fit %s\n", argv[1]);
      return 2;
    }
  } else if (argc != 0) {
    return Usage();
  }
  HKEY key = nullptr;
  LONG rc = RegCreateKeyExA(root, sub.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS, nullptr,
                            &key, nullptr);
  if (rc != static_cast<LONG>(ERROR_SUCCESS)) return Fail("cannot create", path, rc);
  if (argc == 3) {
    rc = RegSetValueExA(key, argv[0], 0, type, bytes.data(), static_cast<DWORD>(bytes.size()));
    if (rc != static_cast<LONG>(ERROR_SUCCESS)) {
      RegCloseKey(key);
      return Fail("cannot set a value of", path, rc);
    }
  }
  RegCloseKey(key);
  return 0;
}

// Depth first: each subkey's tree is removed before its parent is deleted. The subkey names are
// read once, before any deletion, so deleting does not shift the indices being walked. The first
// failure stops the walk and is returned, and the children already removed stay removed.
LONG DeleteTree(HKEY parent, const std::string& sub) {
  HKEY key = nullptr;
  LONG rc = RegOpenKeyExA(parent, sub.c_str(), 0, KEY_ALL_ACCESS, &key);
  if (rc != static_cast<LONG>(ERROR_SUCCESS)) return rc;
  for (const std::string& child : ReadSubKeys(key)) {
    rc = DeleteTree(key, child);
    if (rc != static_cast<LONG>(ERROR_SUCCESS)) break;
  }
  RegCloseKey(key);
  return rc == static_cast<LONG>(ERROR_SUCCESS) ? RegDeleteKeyA(parent, sub.c_str()) : rc;
}

int Delete(const std::string& path, const char* name) {
  HKEY root = nullptr;
  std::string sub;
  if (!SplitRegistryPath(path, &root, &sub))
    return Fail("bad key", path, static_cast<LONG>(ERROR_BAD_PATHNAME));
  // With a NAME only that value is removed. Without one, the key and everything below it go.
  if (name) {
    HKEY key = nullptr;
    LONG rc = RegOpenKeyExA(root, sub.c_str(), 0, KEY_ALL_ACCESS, &key);
    if (rc != static_cast<LONG>(ERROR_SUCCESS)) return Fail("cannot open", path, rc);
    rc = RegDeleteValueA(key, name);
    RegCloseKey(key);
    return rc == static_cast<LONG>(ERROR_SUCCESS) ? 0 : Fail("cannot delete", path + "\\" + name, rc);
  }
  // An empty or all-backslash remainder, as in "HKLM" or "HKLM\\", names the root itself.
  if (sub.find_first_not_of('\\') == std::string::npos)
    return Fail("will not delete a root key", path, static_cast<LONG>(ERROR_ACCESS_DENIED));
  const LONG rc = DeleteTree(root, sub);
  return rc == static_cast<LONG>(ERROR_SUCCESS) ? 0 : Fail("cannot delete", path, rc);
}

// Escapes backslashes and double quotes: a\b becomes "a\\b".
std::string Quoted(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '\\' || c == '"') out += '\\';
    out += c;
  }
  return out + "\"";
}

void ExportKey(FILE* out, HKEY key, const std::string& path) {
  std::fprintf(out, "[%s]\n", path.c_str());
  for (const Value& v : ReadValues(key)) {
    // The unnamed value is written as @.
    const std::string name = v.name.empty() ? "@" : Quoted(v.name);
    // A REG_SZ is written as quoted text only when it ends in exactly one zero byte and holds none
    // before it. Otherwise it falls through to hex(1) so that no bytes are lost.
    const bool plainText = v.type == REG_SZ && !v.data.empty() && v.data.back() == 0 &&
                           std::memchr(v.data.data(), 0, v.data.size() - 1) == nullptr;
    if (plainText) {
      std::fprintf(out, "%s=%s\n", name.c_str(), Quoted(AsText(v.data)).c_str());
    } else if (v.type == REG_DWORD && v.data.size() == 4) {
      std::fprintf(out, "%s=dword:%08x\n", name.c_str(), AsDword(v.data));
    } else if (v.type == REG_BINARY) {
      std::fprintf(out, "%s=hex:%s\n", name.c_str(), Hex(v.data, ",").c_str());
    } else {
      std::fprintf(out, "%s=hex(%x):%s\n", name.c_str(), static_cast<unsigned>(v.type),
                   Hex(v.data, ",").c_str());
    }
  }
  std::fprintf(out, "\n");
  for (const std::string& s : ReadSubKeys(key)) {
    HKEY child = nullptr;
    // A subkey that cannot be opened is left out of the export without an error.
    if (RegOpenKeyExA(key, s.c_str(), 0, KEY_READ, &child) != static_cast<LONG>(ERROR_SUCCESS)) continue;
    ExportKey(out, child, path + "\\" + s);
    RegCloseKey(child);
  }
}

// Writes to standard output when no FILE is given. A flush or stream error is reported through the
// exit code 1, and only a file opened here is closed.
int Export(const std::string& path, const char* file) {
  LONG rc = 0;
  HKEY key = OpenPath(path, KEY_READ, &rc);
  if (!key) return Fail("cannot open", path, rc);
  FILE* out = file ? std::fopen(file, "w") : stdout;
  if (!out) {
    RegCloseKey(key);
    std::fprintf(stderr, "vexa-reg: cannot write %s\n", file);
    return 1;
  }
  std::fprintf(out, "REGEDIT4\n\n");
  ExportKey(out, key, path);
  RegCloseKey(key);
  const bool ok = std::fflush(out) == 0 && !std::ferror(out);
  if (file) std::fclose(out);
  return ok ? 0 : 1;
}

}  // namespace

// query, delete and export accept at most one word after KEY. add passes all remaining words to
// Add, which checks their count: "add HKCU\\X n REG_DWORD 5" gives it 3.
int main(int argc, char** argv) {
  if (argc < 3) return Usage();
  const std::string cmd = argv[1];
  const std::string path = argv[2];
  if (cmd == "query" && argc <= 4) return Query(path, argc == 4 ? argv[3] : nullptr);
  if (cmd == "add") return Add(path, argc - 3, argv + 3);
  if (cmd == "delete" && argc <= 4) return Delete(path, argc == 4 ? argv[3] : nullptr);
  if (cmd == "export" && argc <= 4) return Export(path, argc == 4 ? argv[3] : nullptr);
  return Usage();
}
