#include "platform/registry.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <vector>

namespace fs = std::filesystem;

namespace plat {

// An open key: which root it hangs from and its path of lower-cased names.
struct RegKey {
  int root;             // 0 HKCR, 1 HKCU, 2 HKLM
  std::string path;     // "software/brannok" style, components lower-cased and escaped
  bool predefined;
};

namespace {

RegKey gRoots[3] = {{0, "", true}, {1, "", true}, {2, "", true}};
const char* const kRootNames[3] = {"HKEY_CLASSES_ROOT", "HKEY_CURRENT_USER", "HKEY_LOCAL_MACHINE"};

std::mutex gRootMutex;
std::string gPersistent;
std::string gVolatile;

std::string defaultPersistent() {
  const char* home = getenv("HOME");
  std::string base = (home && *home) ? std::string(home) : std::string("/tmp");
  return base + "/.local/share/kest/registry";
}

std::string defaultVolatile() { return "/dev/shm/kest-registry-" + std::to_string(getuid()); }

// All modules of a process share one registry, but each shared module links
// its own copy of this code; the roots set with RegSetStorageRoots are
// therefore also kept in the process environment, which every copy reads
// first.
constexpr const char* kPersistentEnv = "KEST_REGISTRY_ROOT";
constexpr const char* kVolatileEnv = "KEST_REGISTRY_VOLATILE_ROOT";

std::string persistentRoot() {
  std::lock_guard<std::mutex> lock(gRootMutex);
  if (const char* e = getenv(kPersistentEnv); e && *e) return e;
  if (gPersistent.empty()) gPersistent = defaultPersistent();
  return gPersistent;
}

std::string volatileRoot() {
  std::lock_guard<std::mutex> lock(gRootMutex);
  if (const char* e = getenv(kVolatileEnv); e && *e) return e;
  if (gVolatile.empty()) gVolatile = defaultVolatile();
  return gVolatile;
}

// Names compare case-insensitively, so the stored form is lower case; bytes
// that cannot stand in a file name are escaped as %XX.
std::string escapeName(const std::string& name) {
  std::string out;
  for (unsigned char ch : name) {
    unsigned char c = static_cast<unsigned char>(std::tolower(ch));
    if (std::isalnum(c) || c == '_' || c == '-' || c == ' ' || c == '{' || c == '}' || c == '.' ||
        c == '*' || c == '(' || c == ')') {
      if (c == '.' && out.empty()) {
        out.append("%2e", 3);  // never a hidden file, never "." or ".."
      } else {
        out += static_cast<char>(c);
      }
    } else {
      static const char hex[] = "0123456789abcdef";
      out.push_back('%');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    }
  }
  if (out.empty()) out.push_back('%');  // the default (unnamed) value
  return out;
}

// Splits "A\B\C" into escaped components; empty components are skipped.
bool appendPath(std::string& path, const char* subKey) {
  if (!subKey) return true;
  std::string part;
  auto flush = [&]() {
    if (part.empty()) return;
    if (!path.empty()) path += '/';
    path += escapeName(part);
    part.clear();
  };
  for (const char* p = subKey; *p; ++p) {
    if (*p == '\\') {
      flush();
    } else {
      part += *p;
    }
  }
  flush();
  return true;
}

std::string keyDir(const std::string& root, int hive, const std::string& path) {
  std::string d = root + "/" + kRootNames[hive];
  if (!path.empty()) d += "/" + path;
  return d;
}

bool isDir(const std::string& p) {
  struct stat st;
  return stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Where a key lives: the volatile store when it exists there, else the
// persistent one. Empty when it exists in neither.
std::string locate(int hive, const std::string& path, bool* isVolatile = nullptr) {
  // A volatile key is a directory with its class file; its ancestors in the
  // volatile tree are mere path components and belong to the persistent one.
  std::string v = keyDir(volatileRoot(), hive, path);
  struct stat st;
  if (!path.empty() && stat((v + "/#class").c_str(), &st) == 0) {
    if (isVolatile) *isVolatile = true;
    return v;
  }
  std::string p = keyDir(persistentRoot(), hive, path);
  if (path.empty() || isDir(p)) {
    if (isVolatile) *isVolatile = false;
    if (path.empty()) fs::create_directories(p);
    return p;
  }
  return {};
}

bool writeFileAtomic(const std::string& target, const std::string& bytes) {
  static std::atomic<unsigned> counter{0};
  std::string tmp = target + ".tmp" + std::to_string(getpid()) + "." + std::to_string(counter++);
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n <= 0) {
      ::close(fd);
      ::unlink(tmp.c_str());
      return false;
    }
    done += static_cast<size_t>(n);
  }
  ::close(fd);
  if (::rename(tmp.c_str(), target.c_str()) != 0) {
    ::unlink(tmp.c_str());
    return false;
  }
  return true;
}

bool readFile(const std::string& path, std::string& out) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  out.clear();
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      ::close(fd);
      return false;
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return true;
}

// A value file: "V" marker, type (4 bytes), name length (4 bytes), the name
// as given, then the data bytes.
std::string encodeValue(const std::string& name, uint32_t type, const void* data, uint32_t size) {
  std::string s = "V";
  s.append(reinterpret_cast<const char*>(&type), 4);
  uint32_t n = static_cast<uint32_t>(name.size());
  s.append(reinterpret_cast<const char*>(&n), 4);
  s += name;
  if (size) s.append(static_cast<const char*>(data), size);
  return s;
}

bool decodeValue(const std::string& s, std::string& name, uint32_t& type, std::string& data) {
  if (s.size() < 9 || s[0] != 'V') return false;
  uint32_t n;
  memcpy(&type, s.data() + 1, 4);
  memcpy(&n, s.data() + 5, 4);
  if (9 + static_cast<size_t>(n) > s.size()) return false;
  name = s.substr(9, n);
  data = s.substr(9 + n);
  return true;
}

std::string valueFile(const std::string& dir, const std::string& name) {
  return dir + "/=" + escapeName(name);
}

RegKey* resolveParent(HKEY parent) {
  if (!parent) return nullptr;
  return parent;
}

// Names of the entries of a key (subkeys or values), sorted by their stored
// (lower-cased) names so enumeration order is stable.
std::vector<std::string> listEntries(const std::string& dir, bool values) {
  std::vector<std::string> names;
  std::error_code ec;
  for (auto& e : fs::directory_iterator(dir, ec)) {
    std::string n = e.path().filename().string();
    if (n.find(".tmp") != std::string::npos) continue;
    if (values) {
      if (!n.empty() && n[0] == '=' && e.is_regular_file()) names.push_back(n);
    } else {
      if (!n.empty() && n[0] != '=' && n[0] != '#' && e.is_directory()) names.push_back(n);
    }
  }
  std::sort(names.begin(), names.end());
  return names;
}

std::string unescape(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 3 <= s.size()) {
      out += static_cast<char>(std::stoi(s.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else if (s[i] == '%') {
      // lone '%' marks the default value
    } else {
      out += s[i];
    }
  }
  return out;
}

}  // namespace

HKEY const HKEY_CLASSES_ROOT = &gRoots[0];
HKEY const HKEY_CURRENT_USER = &gRoots[1];
HKEY const HKEY_LOCAL_MACHINE = &gRoots[2];

void RegSetStorageRoots(const std::string& persistentDir, const std::string& volatileDir) {
  std::lock_guard<std::mutex> lock(gRootMutex);
  gPersistent = persistentDir;
  gVolatile = volatileDir;
  if (persistentDir.empty()) unsetenv(kPersistentEnv);
  else setenv(kPersistentEnv, persistentDir.c_str(), 1);
  if (volatileDir.empty()) unsetenv(kVolatileEnv);
  else setenv(kVolatileEnv, volatileDir.c_str(), 1);
}

std::string RegPersistentRoot() { return persistentRoot(); }
std::string RegVolatileRoot() { return volatileRoot(); }

void RegClearVolatileStore() {
  std::error_code ec;
  fs::remove_all(volatileRoot(), ec);
}

LSTATUS RegCreateKeyExA(HKEY parent, const char* subKey, uint32_t, const char* keyClass,
                        uint32_t options, uint32_t, void*, HKEY* result, uint32_t* disposition) {
  RegKey* p = resolveParent(parent);
  if (!p || !result) return ERROR_INVALID_PARAMETER;
  std::string path = p->path;
  appendPath(path, subKey);
  if (path.empty()) {
    *result = new RegKey{p->root, path, false};
    if (disposition) *disposition = REG_OPENED_EXISTING_KEY;
    return ERROR_SUCCESS;
  }
  if (!locate(p->root, path).empty()) {
    *result = new RegKey{p->root, path, false};
    if (disposition) *disposition = REG_OPENED_EXISTING_KEY;
    return ERROR_SUCCESS;
  }
  // Create each missing component. Missing parents are ordinary keys; only
  // the key asked for is volatile when requested. A key below a volatile key
  // must itself be volatile.
  bool wantVolatile = (options & REG_OPTION_VOLATILE) != 0;
  std::string walked;
  size_t pos = 0;
  while (pos <= path.size()) {
    size_t slash = path.find('/', pos);
    if (slash == std::string::npos) slash = path.size();
    if (!walked.empty()) walked += '/';
    walked += path.substr(pos, slash - pos);
    pos = slash + 1;
    bool existingVolatile = false;
    std::string where = locate(p->root, walked, &existingVolatile);
    if (!where.empty()) {
      if (existingVolatile && !(wantVolatile && pos > path.size())) return ERROR_CHILD_MUST_BE_VOLATILE;
      continue;
    }
    bool last = pos > path.size();
    std::string dir = keyDir(wantVolatile && last ? volatileRoot() : persistentRoot(), p->root, walked);
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) return ERROR_ACCESS_DENIED;
    std::string cls = keyClass ? keyClass : "";
    writeFileAtomic(dir + "/#class", cls);
  }
  *result = new RegKey{p->root, path, false};
  if (disposition) *disposition = REG_CREATED_NEW_KEY;
  return ERROR_SUCCESS;
}

LSTATUS RegOpenKeyExA(HKEY parent, const char* subKey, uint32_t, uint32_t, HKEY* result) {
  RegKey* p = resolveParent(parent);
  if (!p || !result) return ERROR_INVALID_PARAMETER;
  std::string path = p->path;
  appendPath(path, subKey);
  if (locate(p->root, path).empty()) return ERROR_FILE_NOT_FOUND;
  *result = new RegKey{p->root, path, false};
  return ERROR_SUCCESS;
}

LSTATUS RegCloseKey(HKEY key) {
  if (!key) return ERROR_INVALID_HANDLE;
  if (!key->predefined) delete key;
  return ERROR_SUCCESS;
}

LSTATUS RegSetValueExA(HKEY key, const char* valueName, uint32_t, uint32_t type, const void* data,
                       uint32_t size) {
  if (!key) return ERROR_INVALID_HANDLE;
  if (size && !data) return ERROR_INVALID_PARAMETER;
  std::string dir = locate(key->root, key->path);
  if (dir.empty()) return ERROR_FILE_NOT_FOUND;
  std::string name = valueName ? valueName : "";
  if (!writeFileAtomic(valueFile(dir, name), encodeValue(name, type, data, size)))
    return ERROR_WRITE_FAULT;
  return ERROR_SUCCESS;
}

LSTATUS RegQueryValueExA(HKEY key, const char* valueName, uint32_t*, uint32_t* type, void* data,
                         uint32_t* size) {
  if (!key) return ERROR_INVALID_HANDLE;
  if (data && !size) return ERROR_INVALID_PARAMETER;
  std::string dir = locate(key->root, key->path);
  if (dir.empty()) return ERROR_FILE_NOT_FOUND;
  std::string raw, name, bytes;
  uint32_t t = 0;
  if (!readFile(valueFile(dir, valueName ? valueName : ""), raw)) return ERROR_FILE_NOT_FOUND;
  if (!decodeValue(raw, name, t, bytes)) return ERROR_FILE_NOT_FOUND;
  if (type) *type = t;
  if (!size) return ERROR_SUCCESS;
  uint32_t cap = *size;
  *size = static_cast<uint32_t>(bytes.size());
  if (!data) return ERROR_SUCCESS;
  if (cap < bytes.size()) return ERROR_MORE_DATA;
  if (!bytes.empty()) memcpy(data, bytes.data(), bytes.size());
  return ERROR_SUCCESS;
}

LSTATUS RegDeleteValueA(HKEY key, const char* valueName) {
  if (!key) return ERROR_INVALID_HANDLE;
  std::string dir = locate(key->root, key->path);
  if (dir.empty()) return ERROR_FILE_NOT_FOUND;
  if (::unlink(valueFile(dir, valueName ? valueName : "").c_str()) != 0) return ERROR_FILE_NOT_FOUND;
  return ERROR_SUCCESS;
}

LSTATUS RegDeleteKeyA(HKEY parent, const char* subKey) {
  RegKey* p = resolveParent(parent);
  if (!p) return ERROR_INVALID_HANDLE;
  std::string path = p->path;
  appendPath(path, subKey);
  if (path.empty()) return ERROR_ACCESS_DENIED;
  std::string dir = locate(p->root, path);
  if (dir.empty()) return ERROR_FILE_NOT_FOUND;
  if (!listEntries(dir, false).empty()) return ERROR_KEY_HAS_CHILDREN;
  std::error_code ec;
  fs::remove_all(dir, ec);
  return ec ? ERROR_ACCESS_DENIED : ERROR_SUCCESS;
}

LSTATUS RegEnumKeyExA(HKEY key, uint32_t index, char* name, uint32_t* nameLen) {
  if (!key || !name || !nameLen) return ERROR_INVALID_PARAMETER;
  // Subkeys may lie in both stores; merge them into one sorted list.
  std::vector<std::string> all;
  for (const std::string& root : {volatileRoot(), persistentRoot()}) {
    std::string dir = keyDir(root, key->root, key->path);
    if (isDir(dir)) {
      auto l = listEntries(dir, false);
      all.insert(all.end(), l.begin(), l.end());
    }
  }
  std::sort(all.begin(), all.end());
  all.erase(std::unique(all.begin(), all.end()), all.end());
  if (index >= all.size()) return ERROR_NO_MORE_ITEMS;
  std::string n = unescape(all[index]);
  if (n.size() + 1 > *nameLen) return ERROR_MORE_DATA;
  memcpy(name, n.c_str(), n.size() + 1);
  *nameLen = static_cast<uint32_t>(n.size());
  return ERROR_SUCCESS;
}

LSTATUS RegEnumValueA(HKEY key, uint32_t index, char* name, uint32_t* nameLen, uint32_t* type,
                      void* data, uint32_t* dataLen) {
  if (!key || !name || !nameLen) return ERROR_INVALID_PARAMETER;
  std::string dir = locate(key->root, key->path);
  if (dir.empty()) return ERROR_FILE_NOT_FOUND;
  auto entries = listEntries(dir, true);
  if (index >= entries.size()) return ERROR_NO_MORE_ITEMS;
  std::string raw, vname, bytes;
  uint32_t t = 0;
  if (!readFile(dir + "/" + entries[index], raw) || !decodeValue(raw, vname, t, bytes))
    return ERROR_NO_MORE_ITEMS;
  if (vname.size() + 1 > *nameLen) return ERROR_MORE_DATA;
  memcpy(name, vname.c_str(), vname.size() + 1);
  *nameLen = static_cast<uint32_t>(vname.size());
  if (type) *type = t;
  if (dataLen) {
    uint32_t cap = *dataLen;
    *dataLen = static_cast<uint32_t>(bytes.size());
    if (data) {
      if (cap < bytes.size()) return ERROR_MORE_DATA;
      if (!bytes.empty()) memcpy(data, bytes.data(), bytes.size());
    }
  }
  return ERROR_SUCCESS;
}

}  // namespace plat
