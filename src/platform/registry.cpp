#include "platform/registry.h"

#include <fcntl.h>
#include <pwd.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <vector>

#include "platform/private_folder.h"
#include "platform/staged_output.h"

namespace fs = std::filesystem;

namespace plat {

// An open key: which root it hangs from and its path of lower-cased names.
struct RegKey {
  int root;             // 0 HKCR, 1 HKCU, 2 HKLM
  std::string path;     // "software/brannok" style, components lower-cased and escaped
  bool predefined;
  // Where the key was found when the handle was made (empty: look it up at
  // every use), so that writing a value through the handle needs no second
  // lookup of the path. A key deleted after that makes the writes fail.
  std::string dir = {};
  bool isVolatile = false;
};

namespace {

RegKey gRoots[3] = {{0, "", true}, {1, "", true}, {2, "", true}};
const char* const kRootNames[3] = {"HKEY_CLASSES_ROOT", "HKEY_CURRENT_USER", "HKEY_LOCAL_MACHINE"};

std::mutex gRootMutex;
std::string gPersistent;
std::string gVolatile;

std::string defaultPersistent() {
  const char* home = getenv("HOME");
  std::string base = (home && *home) ? std::string(home) : std::string();
  if (base.empty()) {
    // Without HOME, the account's home; never a folder others share.
    const passwd* pw = getpwuid(geteuid());
    base = pw && pw->pw_dir && *pw->pw_dir ? pw->pw_dir : "/dev/null/no-home";
  }
  return base + "/.local/share/kest/registry";
}

std::string defaultVolatile() { return DefaultStateFolder("registry"); }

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

constexpr const char* kPersistentWhat = "registry";
constexpr const char* kVolatileWhat = "volatile registry";

// Both stores' folders, made when missing (mode 0700) and checked: a folder
// that stands there but is not this user's alone (another user made it, it
// is a link, others may use it) refuses every call, whether the folder was
// named or is the default one, so that nobody else can plant links or read
// and set values there. A folder that cannot be made leaves the calls to
// fail as they find it. Returns the refusal, or the first folder that
// cannot be made, or ready.
FolderCheck checkRoots() {
  FolderCheck persistent = PreparePrivateFolder(persistentRoot(), kPersistentWhat);
  FolderCheck volatileStore = PreparePrivateFolder(volatileRoot(), kVolatileWhat);
  if (persistent.refused()) return persistent;
  if (volatileStore.refused()) return volatileStore;
  return persistent.ready() ? volatileStore : persistent;
}

bool rootsRefused() { return checkRoots().refused(); }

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

// Replaces the file `target` with `bytes` as the programs write their
// outputs: a temporary file of an unpredictable name made exclusively
// beside it, every write checked, synced to the disk when `sync` (the
// persistent store: a crash then finds the earlier value or the new one,
// never a torn or empty file), and moved over the name (a link there is
// replaced, not followed). The volatile store
// lives in memory, so it is not synced; its per-frame updates do not come
// here (they rewrite a mapped slot in place), only a slot's first write or
// one that outgrows it. Temporary files that a killed writer left are
// removed by the next write of the same value.
bool writeFileAtomic(const std::string& target, const std::string& bytes, bool sync) {
  StagedOutput out;
  StagedOutputOptions options;
  options.followLinks = false;  // a link at a value's name is replaced, never written through
  if (!out.Create(target, options)) return false;
  const bool written = out.Write(bytes.data(), bytes.size()) && out.Finish(sync) && out.Publish();
  if (!written) out.Drop();
  return written;
}

// Whether a directory entry is a temporary file of writeFileAtomic (the
// final name, ".kest-tmp-" and six letters or digits), or one that earlier
// versions of this code left ("<name>.tmp<pid>.<count>").
bool isTemporaryName(const std::string& n) {
  static const std::string tag = ".kest-tmp-";
  const size_t unique = 6;
  if (n.size() > tag.size() + unique && n.compare(n.size() - unique - tag.size(), tag.size(), tag) == 0 &&
      std::all_of(n.end() - unique, n.end(), [](char c) { return std::isalnum(static_cast<unsigned char>(c)); }))
    return true;
  const size_t dot = n.rfind('.');
  const size_t tmp = dot == std::string::npos || dot == 0 ? std::string::npos : n.rfind(".tmp", dot - 1);
  auto digits = [&](size_t from, size_t to) {
    return to > from && std::all_of(n.begin() + long(from), n.begin() + long(to),
                                    [](char c) { return c >= '0' && c <= '9'; });
  };
  return tmp != std::string::npos && digits(tmp + 4, dot) && digits(dot + 1, n.size());
}

bool readFile(const std::string& path, std::string& out) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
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

// ---- Values of volatile keys: slots updated in place ----
//
// A volatile value is written before every frame of a decode or an encode,
// so it lives in a slot file that the writer keeps mapped and rewrites in
// place. Layout (native byte order, the store never leaves the machine):
//   bytes 0..3   "SLT1"
//   bytes 4..7   sequence word: odd while a writer is inside
//   bytes 8..11  length of the record
//   bytes 12..   the record as encodeValue builds it, padded to whole words
// A writer makes the sequence odd with a compare-and-swap (so two writers
// exclude each other), copies the record and makes it even again; a reader
// copies the record between two reads of an equal, even sequence, so it
// never sees a torn value. A record that outgrows its slot is written as a
// new slot file replacing the old one by rename.

constexpr char kSlotMagic[4] = {'S', 'L', 'T', '1'};
constexpr size_t kSlotHeader = 12;
constexpr size_t kSlotMinCapacity = 64;

inline uint32_t loadWord(const uint32_t* w, int order) { return __atomic_load_n(w, order); }
inline void storeWord(uint32_t* w, uint32_t v, int order) { __atomic_store_n(w, v, order); }

// Word copies with relaxed atomics: the bytes may change under a reader (the
// sequence check then discards them), and the sanitizers see no race.
void copyWordsOut(const uint32_t* src, void* dst, size_t bytes) {
  uint8_t* d = static_cast<uint8_t*>(dst);
  for (size_t i = 0; i < bytes; i += 4) {
    const uint32_t w = loadWord(src + i / 4, __ATOMIC_RELAXED);
    memcpy(d + i, &w, std::min<size_t>(4, bytes - i));
  }
}
void copyWordsIn(uint32_t* dst, const void* src, size_t bytes) {
  const uint8_t* s = static_cast<const uint8_t*>(src);
  for (size_t i = 0; i < bytes; i += 4) {
    uint32_t w = 0;
    memcpy(&w, s + i, std::min<size_t>(4, bytes - i));
    storeWord(dst + i / 4, w, __ATOMIC_RELAXED);
  }
}

// A slot whose sequence stays odd this long is taken as abandoned (its
// writer died inside): a writer then replaces the file, a reader gives up.
constexpr auto kSlotPatience = std::chrono::milliseconds(300);

// A slot file mapped into this process.
struct MappedSlot {
  int fd = -1;
  uint32_t* words = nullptr;  // the whole file
  size_t bytes = 0;
  uint32_t* seq() const { return words + 1; }
  uint32_t* length() const { return words + 2; }
  uint32_t* record() const { return words + 3; }
  size_t capacity() const { return bytes - kSlotHeader; }
};

bool mapSlot(int fd, bool writable, MappedSlot& m) {
  struct stat st;
  if (fstat(fd, &st) != 0 || st.st_size < static_cast<off_t>(kSlotHeader) || st.st_size % 4 != 0) return false;
  void* p = mmap(nullptr, static_cast<size_t>(st.st_size), writable ? PROT_READ | PROT_WRITE : PROT_READ,
                 MAP_SHARED, fd, 0);
  if (p == MAP_FAILED) return false;
  if (memcmp(p, kSlotMagic, 4) != 0) {
    munmap(p, static_cast<size_t>(st.st_size));
    return false;
  }
  m.fd = fd;
  m.words = static_cast<uint32_t*>(p);
  m.bytes = static_cast<size_t>(st.st_size);
  return true;
}

void unmapSlot(MappedSlot& m) {
  if (m.words) munmap(m.words, m.bytes);
  if (m.fd >= 0) ::close(m.fd);
  m = MappedSlot{};
}

bool isSlotFile(const std::string& raw) { return raw.size() >= 4 && memcmp(raw.data(), kSlotMagic, 4) == 0; }

// Makes the sequence odd for this process; false when it stays odd for the
// whole patience. Returns the even value it had in *seq.
bool lockSlot(const MappedSlot& m, uint32_t* seq) {
  const auto deadline = std::chrono::steady_clock::now() + kSlotPatience;
  for (int round = 0;; ++round) {
    uint32_t s = loadWord(m.seq(), __ATOMIC_RELAXED);
    if ((s & 1u) == 0 && __atomic_compare_exchange_n(m.seq(), &s, s + 1u, false, __ATOMIC_ACQUIRE, __ATOMIC_RELAXED)) {
      *seq = s;
      return true;
    }
    if ((round & 63) == 63 && std::chrono::steady_clock::now() > deadline) return false;
    sched_yield();
  }
}

void unlockSlot(const MappedSlot& m, uint32_t seq) { storeWord(m.seq(), seq + 2u, __ATOMIC_RELEASE); }

// Copies the record out while the sequence is held.
bool copyRecord(const MappedSlot& m, std::string& record) {
  const uint32_t len = loadWord(m.length(), __ATOMIC_RELAXED);
  if (len > m.capacity()) return false;
  record.resize(len);
  copyWordsOut(m.record(), record.data(), len);
  return true;
}

// Reads the record of a slot file consistently: a few optimistic copies
// between two equal, even sequence values, then (when writers keep coming)
// one copy under the writers' own lock. False when the file is no slot, or
// a writer stays inside for the whole patience.
bool readSlot(const std::string& path, std::string& record) {
  bool writable = true;
  int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) {
    writable = false;
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
  }
  if (fd < 0) return false;
  MappedSlot m;
  if (!mapSlot(fd, writable, m)) {
    ::close(fd);
    return false;
  }
  bool ok = false;
  for (int round = 0; round < 64 && !ok; ++round) {
    const uint32_t before = loadWord(m.seq(), __ATOMIC_ACQUIRE);
    if (before & 1u) {
      sched_yield();
      continue;
    }
    if (!copyRecord(m, record)) continue;
    __atomic_thread_fence(__ATOMIC_ACQUIRE);
    ok = loadWord(m.seq(), __ATOMIC_RELAXED) == before;
  }
  uint32_t seq = 0;
  if (!ok && writable && lockSlot(m, &seq)) {
    ok = copyRecord(m, record);
    unlockSlot(m, seq);
  }
  unmapSlot(m);
  return ok;
}

// Writes a fresh slot holding record and moves it into place.
bool writeNewSlot(const std::string& target, const std::string& record) {
  size_t cap = std::max(kSlotMinCapacity, record.size());
  cap = (cap + 3) & ~size_t{3};
  std::string bytes(kSlotHeader + cap, '\0');
  memcpy(bytes.data(), kSlotMagic, 4);
  const uint32_t len = static_cast<uint32_t>(record.size());
  memcpy(bytes.data() + 8, &len, 4);
  memcpy(bytes.data() + kSlotHeader, record.data(), record.size());
  return writeFileAtomic(target, bytes, false);
}

// Slots this process keeps mapped for writing, by path: a few fixed
// entries in static storage (nothing on the heap, so a module that is
// unloaded leaves no allocation behind), reused round robin.
struct CachedSlot {
  char path[1024];
  MappedSlot slot;
};
constexpr int kCachedSlots = 8;
std::mutex gSlotMutex;
CachedSlot gSlots[kCachedSlots];
int gNextSlot = 0;

// The cached mapping of target while its file is still linked (every
// replacement, deletion or clearing of the store unlinks the old file: a
// link count of 0 sends us back to the path), else a fresh mapping of the
// file at target, cached when its path fits; null when target holds no
// slot. *cached tells whether the caller must unmap it.
MappedSlot* slotFor(const std::string& target, MappedSlot& scratch, bool* cached) {
  *cached = true;
  for (CachedSlot& c : gSlots) {
    if (c.slot.words == nullptr || target != c.path) continue;
    struct stat st;
    if (fstat(c.slot.fd, &st) == 0 && st.st_nlink > 0) return &c.slot;
    unmapSlot(c.slot);
    c.path[0] = '\0';
  }
  const int fd = ::open(target.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return nullptr;
  if (!mapSlot(fd, true, scratch)) {
    ::close(fd);
    return nullptr;
  }
  if (target.size() >= sizeof gSlots[0].path) {
    *cached = false;
    return &scratch;
  }
  CachedSlot& c = gSlots[gNextSlot];
  gNextSlot = (gNextSlot + 1) % kCachedSlots;
  unmapSlot(c.slot);
  memcpy(c.path, target.c_str(), target.size() + 1);
  c.slot = scratch;
  return &c.slot;
}

// Updates a volatile value in place when its slot holds the record, else
// writes a new slot.
bool writeVolatileValue(const std::string& target, const std::string& record) {
  std::lock_guard<std::mutex> lock(gSlotMutex);
  MappedSlot scratch;
  bool cached = true;
  MappedSlot* m = slotFor(target, scratch, &cached);
  uint32_t seq = 0;
  bool done = false;
  if (m && record.size() <= m->capacity() && lockSlot(*m, &seq)) {
    storeWord(m->length(), static_cast<uint32_t>(record.size()), __ATOMIC_RELAXED);
    copyWordsIn(m->record(), record.data(), record.size());
    unlockSlot(*m, seq);
    done = true;
  }
  if (m && !cached) unmapSlot(*m);
  return done || writeNewSlot(target, record);
}

// Reads a value file of either kind into the record that encodeValue built.
bool readValueRecord(const std::string& path, std::string& record) {
  if (!readFile(path, record)) return false;
  if (!isSlotFile(record)) return true;
  return readSlot(path, record);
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
    if (isTemporaryName(n)) continue;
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
FolderCheck RegStorageCheck() { return checkRoots(); }

void RegClearVolatileStore() {
  // Only a folder of this user's alone is cleared (not what another user
  // made, not the target of a link standing at the name).
  const std::string root = volatileRoot();
  struct stat st;
  if (lstat(root.c_str(), &st) != 0 || !IsPrivateFolder(root, kVolatileWhat, nullptr)) return;
  std::error_code ec;
  fs::remove_all(root, ec);
}

LSTATUS RegCreateKeyExA(HKEY parent, const char* subKey, uint32_t, const char* keyClass,
                        uint32_t options, uint32_t, void*, HKEY* result, uint32_t* disposition) {
  RegKey* p = resolveParent(parent);
  if (!p || !result) return ERROR_INVALID_PARAMETER;
  if (rootsRefused()) return ERROR_ACCESS_DENIED;
  std::string path = p->path;
  appendPath(path, subKey);
  if (path.empty()) {
    *result = new RegKey{p->root, path, false};
    if (disposition) *disposition = REG_OPENED_EXISTING_KEY;
    return ERROR_SUCCESS;
  }
  bool foundVolatile = false;
  if (std::string found = locate(p->root, path, &foundVolatile); !found.empty()) {
    *result = new RegKey{p->root, path, false, std::move(found), foundVolatile};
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
    if (!writeFileAtomic(dir + "/#class", cls, !(wantVolatile && last))) return ERROR_WRITE_FAULT;
  }
  // The handle knows the folder it made, as one that opened the key does,
  // so that writes through it look nothing up.
  bool madeVolatile = false;
  std::string made = locate(p->root, path, &madeVolatile);
  *result = made.empty() ? new RegKey{p->root, path, false} : new RegKey{p->root, path, false, std::move(made), madeVolatile};
  if (disposition) *disposition = REG_CREATED_NEW_KEY;
  return ERROR_SUCCESS;
}

LSTATUS RegOpenKeyExA(HKEY parent, const char* subKey, uint32_t, uint32_t, HKEY* result) {
  RegKey* p = resolveParent(parent);
  if (!p || !result) return ERROR_INVALID_PARAMETER;
  if (rootsRefused()) return ERROR_ACCESS_DENIED;
  std::string path = p->path;
  appendPath(path, subKey);
  bool foundVolatile = false;
  std::string found = locate(p->root, path, &foundVolatile);
  if (found.empty()) return ERROR_FILE_NOT_FOUND;
  *result = new RegKey{p->root, path, false, std::move(found), foundVolatile};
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
  // A handle that knows its key's folder was made from checked stores; the
  // per-frame writes through it look nothing up.
  if (key->dir.empty() && rootsRefused()) return ERROR_ACCESS_DENIED;
  bool isVolatile = key->isVolatile;
  std::string dir = key->dir.empty() ? locate(key->root, key->path, &isVolatile) : key->dir;
  if (dir.empty()) return ERROR_FILE_NOT_FOUND;
  std::string name = valueName ? valueName : "";
  const std::string target = valueFile(dir, name);
  const std::string record = encodeValue(name, type, data, size);
  if (!(isVolatile ? writeVolatileValue(target, record) : writeFileAtomic(target, record, true)))
    return ERROR_WRITE_FAULT;
  return ERROR_SUCCESS;
}

LSTATUS RegQueryValueExA(HKEY key, const char* valueName, uint32_t*, uint32_t* type, void* data,
                         uint32_t* size) {
  if (!key) return ERROR_INVALID_HANDLE;
  if (data && !size) return ERROR_INVALID_PARAMETER;
  if (rootsRefused()) return ERROR_ACCESS_DENIED;
  std::string dir = locate(key->root, key->path);
  if (dir.empty()) return ERROR_FILE_NOT_FOUND;
  std::string raw, name, bytes;
  uint32_t t = 0;
  if (!readValueRecord(valueFile(dir, valueName ? valueName : ""), raw)) return ERROR_FILE_NOT_FOUND;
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
  if (rootsRefused()) return ERROR_ACCESS_DENIED;
  std::string dir = locate(key->root, key->path);
  if (dir.empty()) return ERROR_FILE_NOT_FOUND;
  if (::unlink(valueFile(dir, valueName ? valueName : "").c_str()) != 0) return ERROR_FILE_NOT_FOUND;
  return ERROR_SUCCESS;
}

LSTATUS RegDeleteKeyA(HKEY parent, const char* subKey) {
  RegKey* p = resolveParent(parent);
  if (!p) return ERROR_INVALID_HANDLE;
  if (rootsRefused()) return ERROR_ACCESS_DENIED;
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
  if (rootsRefused()) return ERROR_ACCESS_DENIED;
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
  if (rootsRefused()) return ERROR_ACCESS_DENIED;
  std::string dir = locate(key->root, key->path);
  if (dir.empty()) return ERROR_FILE_NOT_FOUND;
  auto entries = listEntries(dir, true);
  if (index >= entries.size()) return ERROR_NO_MORE_ITEMS;
  std::string raw, vname, bytes;
  uint32_t t = 0;
  if (!readValueRecord(dir + "/" + entries[index], raw) || !decodeValue(raw, vname, t, bytes))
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
