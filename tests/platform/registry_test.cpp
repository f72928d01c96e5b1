/*
 * Exercises the plat registry calls against stores that each test gets fresh: the fixture points
 * the persistent and volatile roots into a scratch directory before every test and clears them
 * after. Tests make keys through create, write values with RegSetValueExA and read them back
 * through query, which asks for the size before reading. They check exact bytes and types,
 * case-insensitive names, sorted enumeration, deletion rules, the volatile store being cleared,
 * and whole values seen across processes. Several tests also inspect the files the store leaves
 * under the roots, relying on their layout.
 */
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "platform/registry.h"
#include "support/scratch_dir.h"

using namespace plat;

namespace {

// Gives every test its own pair of roots inside dir_, so values written by one test are never seen
// by another.
class RegistryTest : public ::testing::Test {
 protected:
  void SetUp() override { RegSetStorageRoots(dir_.sub("persist"), dir_.sub("volatile")); }
  // Empty roots afterwards, so the roots do not outlive this fixture's scratch directory.
  void TearDown() override { RegSetStorageRoots("", ""); }

  // Creates or opens path below root with full access. A failed create is only recorded by
  // EXPECT_EQ, so the test goes on with whatever handle was left in k, which starts as nullptr.
  // Options default to a persistent key.
  HKEY create(HKEY root, const char* path, uint32_t options = REG_OPTION_NON_VOLATILE) {
    HKEY k = nullptr;
    uint32_t disp = 0;
    EXPECT_EQ(RegCreateKeyExA(root, path, 0, "REG_SZ", options, KEY_ALL_ACCESS, nullptr, &k, &disp),
              ERROR_SUCCESS);
    return k;
  }

  // Holds both stores; tests that check files on disk build their paths from it.
  ScratchDir dir_;
};

// Two-step read: the first call with a null buffer only reports the size, and the second fills a
// buffer of exactly that size. A missing value returns an empty vector, like a present empty
// value, so callers that must tell them apart check the status themselves.
std::vector<uint8_t> query(HKEY k, const char* name, uint32_t* type) {
  uint32_t size = 0;
  if (RegQueryValueExA(k, name, nullptr, type, nullptr, &size) != ERROR_SUCCESS) return {};
  std::vector<uint8_t> buf(size);
  EXPECT_EQ(RegQueryValueExA(k, name, nullptr, type, buf.data(), &size), ERROR_SUCCESS);
  return buf;
}

TEST_F(RegistryTest, TypedValuesReadBackWithTheirExactBytes) {
  HKEY k = create(HKEY_CURRENT_USER, "Software\\Brannok");
  // The case table expects EF BE AD DE, the little-endian bytes of 0xDEADBEEF.
  uint32_t dword = 0xDEADBEEF;
  const char text[] = "hello world";
  // Zero and high bytes in the blob make a read that stops at NUL or alters bytes fail to match.
  std::vector<uint8_t> blob = {0, 1, 2, 0xFF, 0, 0x80, 7};
  ASSERT_EQ(RegSetValueExA(k, "d", 0, REG_DWORD, &dword, 4), ERROR_SUCCESS);
  // sizeof text is 12, so the terminating NUL is stored and must read back too.
  ASSERT_EQ(RegSetValueExA(k, "s", 0, REG_SZ, text, sizeof text), ERROR_SUCCESS);
  ASSERT_EQ(RegSetValueExA(k, "b", 0, REG_BINARY, blob.data(), (uint32_t)blob.size()), ERROR_SUCCESS);
  // A null buffer of length 0 is a valid write; it must read back as an empty REG_BINARY value,
  // not as missing.
  ASSERT_EQ(RegSetValueExA(k, "empty", 0, REG_BINARY, nullptr, 0), ERROR_SUCCESS);

  struct Case {
    const char* name;
    uint32_t type;
    std::vector<uint8_t> bytes;
  } cases[] = {
      {"d", REG_DWORD, {0xEF, 0xBE, 0xAD, 0xDE}},
      {"s", REG_SZ, std::vector<uint8_t>(text, text + sizeof text)},
      {"b", REG_BINARY, blob},
      {"empty", REG_BINARY, {}},
  };
  for (const auto& c : cases) {
    uint32_t type = 0;
    EXPECT_EQ(query(k, c.name, &type), c.bytes) << c.name;
    EXPECT_EQ(type, c.type) << c.name;
  }

  // A buffer that is too small is refused and told the size.
  uint32_t small = 3, type = 0;
  uint8_t buf[3];
  // With small set to 3 and the blob 7 bytes long, the call reports ERROR_MORE_DATA and overwrites
  // small with 7.
  EXPECT_EQ(RegQueryValueExA(k, "b", nullptr, &type, buf, &small), ERROR_MORE_DATA);
  EXPECT_EQ(small, blob.size());
  RegCloseKey(k);
}

TEST_F(RegistryTest, NamesMatchCaseInsensitively) {
  HKEY k = create(HKEY_LOCAL_MACHINE, "Software\\Brannok\\BK_codec");
  uint32_t v = 7;
  ASSERT_EQ(RegSetValueExA(k, "ID3v2", 0, REG_DWORD, &v, 4), ERROR_SUCCESS);
  RegCloseKey(k);

  HKEY o = nullptr;
  // Every path part differs in case from how it was created, yet the open succeeds.
  ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\brannok\\bk_CODEC", 0, KEY_READ, &o),
            ERROR_SUCCESS);
  uint32_t type = 0;
  EXPECT_EQ(query(o, "id3V2", &type), (std::vector<uint8_t>{7, 0, 0, 0}));
  // The name keeps the case it was written with when enumerated.
  char name[64];
  uint32_t len = sizeof name;
  // Index 0 is the key's only value; len starts at the buffer size of 64.
  ASSERT_EQ(RegEnumValueA(o, 0, name, &len, &type, nullptr, nullptr), ERROR_SUCCESS);
  EXPECT_STREQ(name, "ID3v2");
  RegCloseKey(o);

  // Other hives are separate.
  EXPECT_EQ(RegOpenKeyExA(HKEY_CURRENT_USER, "Software\\Brannok\\BK_codec", 0, KEY_READ, &o),
            ERROR_FILE_NOT_FOUND);
}

TEST_F(RegistryTest, EnumerationOrderIsStableAndSorted) {
  HKEY k = create(HKEY_CLASSES_ROOT, "Media Type\\Extensions");
  // Each name becomes both a subkey and a value; mixed case and a leading '.' test the sort order
  // against case.
  for (const char* n : {"zeta", ".kest", "Alpha", "beta"}) {
    HKEY s = create(k, n);
    RegCloseKey(s);
    uint32_t v = 1;
    // Status is not checked here; the value enumeration below would show a failed write as a
    // shorter list.
    RegSetValueExA(k, n, 0, REG_DWORD, &v, 4);
  }
  auto enumKeys = [&]() {
    std::vector<std::string> names;
    // Indices go up from 0 until ERROR_NO_MORE_ITEMS; len is reset each round because the call
    // changes it.
    for (uint32_t i = 0;; ++i) {
      char buf[64];
      uint32_t len = sizeof buf;
      LSTATUS r = RegEnumKeyExA(k, i, buf, &len);
      if (r == ERROR_NO_MORE_ITEMS) break;
      EXPECT_EQ(r, ERROR_SUCCESS);
      names.push_back(buf);
    }
    return names;
  };
  auto enumValues = [&]() {
    std::vector<std::string> names;
    for (uint32_t i = 0;; ++i) {
      char buf[64];
      uint32_t len = sizeof buf;
      // Any failure ends this loop, not only ERROR_NO_MORE_ITEMS.
      if (RegEnumValueA(k, i, buf, &len, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
      names.push_back(buf);
    }
    return names;
  };
  // '.' is 0x2E, below every letter, so .kest sorts first; Alpha sorts as alpha.
  std::vector<std::string> expected = {".kest", "alpha", "beta", "zeta"};
  auto keys = enumKeys();
  ASSERT_EQ(keys.size(), 4u);
  // Subkey names are lowered before comparing, so either stored case passes; value names below
  // must keep the case they were written with.
  for (size_t i = 0; i < keys.size(); ++i) {
    std::string lower = keys[i];
    for (auto& ch : lower) ch = (char)tolower(ch);
    EXPECT_EQ(lower, expected[i]);
  }
  // A second enumeration must give the same list, case included.
  EXPECT_EQ(enumKeys(), keys);
  EXPECT_EQ(enumValues(), (std::vector<std::string>{".kest", "Alpha", "beta", "zeta"}));
  RegCloseKey(k);
}

TEST_F(RegistryTest, DeleteValueAndKey) {
  HKEY k = create(HKEY_CURRENT_USER, "A\\B");
  uint32_t v = 1;
  RegSetValueExA(k, "x", 0, REG_DWORD, &v, 4);
  // Deleting by a name of other case removes x, so the second delete finds nothing.
  EXPECT_EQ(RegDeleteValueA(k, "X"), ERROR_SUCCESS);
  EXPECT_EQ(RegDeleteValueA(k, "x"), ERROR_FILE_NOT_FOUND);
  RegCloseKey(k);
  // A key with a subkey cannot be deleted; B must go first, here addressed in lower case.
  EXPECT_EQ(RegDeleteKeyA(HKEY_CURRENT_USER, "A"), ERROR_KEY_HAS_CHILDREN);
  EXPECT_EQ(RegDeleteKeyA(HKEY_CURRENT_USER, "a\\b"), ERROR_SUCCESS);
  EXPECT_EQ(RegDeleteKeyA(HKEY_CURRENT_USER, "A"), ERROR_SUCCESS);
  HKEY o = nullptr;
  EXPECT_EQ(RegOpenKeyExA(HKEY_CURRENT_USER, "A", 0, KEY_READ, &o), ERROR_FILE_NOT_FOUND);
}

TEST_F(RegistryTest, VolatileKeyIsGoneAfterTheVolatileStoreIsCleared) {
  HKEY vk = create(HKEY_CURRENT_USER, "Software\\Brannok", REG_OPTION_VOLATILE);
  HKEY pk = create(HKEY_CURRENT_USER, "Software\\Kept");
  uint32_t v = 500;
  RegSetValueExA(vk, "decode_progress", 0, REG_DWORD, &v, 4);
  RegSetValueExA(pk, "x", 0, REG_DWORD, &v, 4);
  // A non-volatile key cannot be created below a volatile one.
  HKEY child = nullptr;
  // The disposition pointer may be null here.
  EXPECT_EQ(RegCreateKeyExA(vk, "child", 0, "", REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS, nullptr,
                            &child, nullptr),
            ERROR_CHILD_MUST_BE_VOLATILE);
  RegCloseKey(vk);
  RegCloseKey(pk);

  // Clearing drops only the volatile store; Software\\Kept is persistent and keeps its 4-byte
  // value.
  RegClearVolatileStore();
  HKEY o = nullptr;
  EXPECT_EQ(RegOpenKeyExA(HKEY_CURRENT_USER, "Software\\Brannok", 0, KEY_READ, &o),
            ERROR_FILE_NOT_FOUND);
  ASSERT_EQ(RegOpenKeyExA(HKEY_CURRENT_USER, "Software\\Kept", 0, KEY_READ, &o), ERROR_SUCCESS);
  uint32_t type = 0;
  EXPECT_EQ(query(o, "x", &type).size(), 4u);
  RegCloseKey(o);
}

// A handle remembers where its key was found: its writes land there, also
// with the value's slot kept mapped between writes, and once the key is
// gone (deleted, or the volatile store cleared) they fail rather than
// landing anywhere else.
TEST_F(RegistryTest, HandleWritesWhereItsKeyIsAndFailsOnceTheKeyIsGone) {
  for (const uint32_t options : {REG_OPTION_VOLATILE, REG_OPTION_NON_VOLATILE}) {
    SCOPED_TRACE(options);
    // Made, closed and made again, so k is a handle to a key that already existed when it was
    // created.
    HKEY made = create(HKEY_CURRENT_USER, "Software\\Brannok", options);
    RegCloseKey(made);
    HKEY k = create(HKEY_CURRENT_USER, "Software\\Brannok", options);
    // After each of three writes through the same handle, a fresh handle opened by a lower-case
    // path must see v as v 0 0 0.
    for (uint32_t v = 1; v <= 3; ++v) {
      ASSERT_EQ(RegSetValueExA(k, "decode_progress", 0, REG_DWORD, &v, 4), ERROR_SUCCESS);
      HKEY r = nullptr;
      ASSERT_EQ(RegOpenKeyExA(HKEY_CURRENT_USER, "software\\brannok", 0, KEY_READ, &r), ERROR_SUCCESS);
      uint32_t type = 0;
      EXPECT_EQ(query(r, "decode_progress", &type), std::vector<uint8_t>({static_cast<uint8_t>(v), 0, 0, 0}));
      RegCloseKey(r);
    }
    ASSERT_EQ(RegDeleteValueA(k, "decode_progress"), ERROR_SUCCESS);
    // Deleting the value first leaves the key empty, so RegDeleteKeyA can succeed.
    ASSERT_EQ(RegDeleteKeyA(HKEY_CURRENT_USER, "Software\\Brannok"), ERROR_SUCCESS);
    uint32_t v = 9;
    // The handle outlives its key: the write must fail and must not bring the key back, as the
    // open below checks.
    EXPECT_NE(RegSetValueExA(k, "decode_progress", 0, REG_DWORD, &v, 4), ERROR_SUCCESS);
    HKEY r = nullptr;
    EXPECT_EQ(RegOpenKeyExA(HKEY_CURRENT_USER, "Software\\Brannok", 0, KEY_READ, &r), ERROR_FILE_NOT_FOUND);
    RegCloseKey(k);
  }
  HKEY vk = create(HKEY_CURRENT_USER, "Software\\Brannok", REG_OPTION_VOLATILE);
  RegCloseKey(vk);
  vk = create(HKEY_CURRENT_USER, "Software\\Brannok", REG_OPTION_VOLATILE);
  uint32_t v = 1;
  ASSERT_EQ(RegSetValueExA(vk, "decode_progress", 0, REG_DWORD, &v, 4), ERROR_SUCCESS);
  // Clearing also strands a live handle; the next write through vk must fail.
  RegClearVolatileStore();
  EXPECT_NE(RegSetValueExA(vk, "decode_progress", 0, REG_DWORD, &v, 4), ERROR_SUCCESS);
  RegCloseKey(vk);
}

TEST_F(RegistryTest, ValueWrittenByOneProcessIsReadByAnother) {
  int toChild[2], toParent[2];
  ASSERT_EQ(pipe(toChild), 0);
  ASSERT_EQ(pipe(toParent), 0);
  // fork copies the process, so the child uses the same roots that SetUp set.
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // Child: write a value, tell the parent, then wait for its answer value.
    HKEY k = nullptr;
    // Each failure in the child has its own exit code from 2 to 6; the parent only sees that the
    // status is not 0.
    if (RegCreateKeyExA(HKEY_CURRENT_USER, "Software\\Brannok", 0, "REG_SZ", REG_OPTION_VOLATILE,
                        KEY_ALL_ACCESS, nullptr, &k, nullptr) != ERROR_SUCCESS)
      _exit(2);
    uint32_t v = 123;
    RegSetValueExA(k, "decode_progress", 0, REG_DWORD, &v, 4);
    char c = 'w';
    // The byte on toParent says the value is in place; the read on toChild blocks until the parent
    // has written answer.
    if (write(toParent[1], &c, 1) != 1) _exit(3);
    if (read(toChild[0], &c, 1) != 1) _exit(4);
    uint32_t got = 0, size = 4, type = 0;
    if (RegQueryValueExA(k, "answer", nullptr, &type, &got, &size) != ERROR_SUCCESS) _exit(5);
    _exit(got == 456 ? 0 : 6);
  }
  char c;
  ASSERT_EQ(read(toParent[0], &c, 1), 1);
  HKEY k = nullptr;
  // Opened by a path of other case than the child's create.
  ASSERT_EQ(RegOpenKeyExA(HKEY_CURRENT_USER, "software\\brannok", 0, KEY_ALL_ACCESS, &k), ERROR_SUCCESS);
  uint32_t got = 0, size = 4, type = 0;
  ASSERT_EQ(RegQueryValueExA(k, "decode_progress", nullptr, &type, &got, &size), ERROR_SUCCESS);
  EXPECT_EQ(got, 123u);
  EXPECT_EQ(type, REG_DWORD);
  uint32_t answer = 456;
  RegSetValueExA(k, "answer", 0, REG_DWORD, &answer, 4);
  RegCloseKey(k);
  // Sent only after answer is written and the handle closed.
  ASSERT_EQ(write(toChild[1], "g", 1), 1);
  int status = 0;
  waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST_F(RegistryTest, ConcurrentWriterNeverShowsATornValue) {
  HKEY k = create(HKEY_CURRENT_USER, "Torn");
  // Two 4000-byte patterns; any read that is neither, such as a mix or an empty result, counts as
  // torn.
  std::vector<uint8_t> a(4000, 0xAA), b(4000, 0xBB);
  RegSetValueExA(k, "v", 0, REG_BINARY, a.data(), (uint32_t)a.size());
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // The child alternates b and a 400 times through the handle it inherited across fork.
    for (int i = 0; i < 400; ++i) {
      auto& src = (i & 1) ? a : b;
      RegSetValueExA(k, "v", 0, REG_BINARY, src.data(), (uint32_t)src.size());
    }
    _exit(0);
  }
  int torn = 0;
  for (int i = 0; i < 400; ++i) {
    uint32_t type = 0;
    auto got = query(k, "v", &type);
    if (got != a && got != b) ++torn;
  }
  int status = 0;
  waitpid(pid, &status, 0);
  // The child's exit status is not examined; only the parent's reads are judged.
  EXPECT_EQ(torn, 0);
  RegCloseKey(k);
}

// A value is replaced through a temporary file whose name nobody can
// foresee, made exclusively: links planted at every name that a counter
// and the process id would give change nothing. A temporary file that a
// killed writer left is not listed, and the next write of its value
// removes it; values whose names merely contain ".tmp" are listed.
TEST_F(RegistryTest, ValueWritesUseTemporaryNamesNobodyCanForesee) {
  HKEY k = create(HKEY_CURRENT_USER, "Software\\Brannok");
  // The persistent store keeps the hive name, the lower-cased key parts, and each value as a file
  // named '=' plus the value name.
  const std::string folder = dir_.sub("persist") + "/HKEY_CURRENT_USER/software/brannok";
  const std::string victim = dir_.sub("mine.txt");
  { std::ofstream(victim) << "the user's own file"; }
  const std::string pid = std::to_string(getpid());
  // Links to victim at every name =v.tmp<pid>.<n> for n from 0 to 8191; a writer that used one and
  // followed the link would change victim.
  for (int n = 0; n < 8192; ++n) {
    const std::string name = folder + "/=v.tmp" + pid + "." + std::to_string(n);
    ASSERT_EQ(symlink(victim.c_str(), name.c_str()), 0) << name;
  }
  const std::string left = folder + "/=w.kest-tmp-Ab12cD";
  { std::ofstream(left) << "left by a killed writer"; }
  const uint32_t one = 1;
  // draft.tmpl and notes.tmp are real values whose names merely contain .tmp.
  for (const char* name : {"v", "draft.tmpl", "notes.tmp"})
    EXPECT_EQ(RegSetValueExA(k, name, 0, REG_DWORD, &one, 4), ERROR_SUCCESS) << name;
  std::ifstream in(victim);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()), "the user's own file");
  struct stat st {};
  // lstat rather than stat, so a link left at =v would fail S_ISREG.
  ASSERT_EQ(lstat((folder + "/=v").c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  auto listed = [&]() {
    std::vector<std::string> names;
    for (uint32_t i = 0;; ++i) {
      char buf[64];
      uint32_t len = sizeof buf;
      if (RegEnumValueA(k, i, buf, &len, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
      names.push_back(buf);
    }
    return names;
  };
  // The leftover of w is not listed, and the list is sorted.
  EXPECT_EQ(listed(), (std::vector<std::string>{"draft.tmpl", "notes.tmp", "v"}));
  EXPECT_EQ(access(left.c_str(), F_OK), 0);
  EXPECT_EQ(RegSetValueExA(k, "w", 0, REG_DWORD, &one, 4), ERROR_SUCCESS);
  EXPECT_NE(access(left.c_str(), F_OK), 0);
  EXPECT_EQ(listed(), (std::vector<std::string>{"draft.tmpl", "notes.tmp", "v", "w"}));
  RegCloseKey(k);
}

TEST_F(RegistryTest, KeyNamesCannotEscapeTheStore) {
  // A key path with '..' parts and a '/' inside a part.
  HKEY k = create(HKEY_CURRENT_USER, "..\\..\\x/y");
  uint32_t v = 1;
  ASSERT_EQ(RegSetValueExA(k, "../../z", 0, REG_DWORD, &v, 4), ERROR_SUCCESS);
  RegCloseKey(k);
  // Everything written stays inside the scratch directory's stores.
  EXPECT_FALSE(std::filesystem::exists(dir_.path() + "/z"));
  EXPECT_FALSE(std::filesystem::exists(dir_.path() + "/x"));
  HKEY o = nullptr;
  // The same parts in other case find the key, so the odd name is kept as a name inside the store.
  EXPECT_EQ(RegOpenKeyExA(HKEY_CURRENT_USER, "..\\..\\X/Y", 0, KEY_READ, &o), ERROR_SUCCESS);
  RegCloseKey(o);
}

// Values of volatile keys are rewritten in place; every size still reads
// back exactly, also when a value outgrows its slot or shrinks.
TEST_F(RegistryTest, VolatileValueReadsBackExactlyAtEverySize) {
  HKEY k = create(HKEY_CURRENT_USER, "Software\\Brannok", REG_OPTION_VOLATILE);
  // RegVolatileRoot gives the volatile root set in SetUp; value files there use the same '='
  // layout.
  const std::string file = RegVolatileRoot() + "/HKEY_CURRENT_USER/software/brannok/=decode_progress";
  // Sizes go up and down, including 0 and a jump to 3000, so a write either fits the current slot
  // or outgrows it.
  for (size_t size : {4u, 0u, 7u, 61u, 200u, 4u, 3000u, 5u}) {
    std::vector<uint8_t> bytes(size);
    // Bytes depend on the size, so a stale tail of a longer earlier value cannot match; size 7
    // writes 49 to 55.
    for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<uint8_t>(size * 7 + i);
    // Only size 4 uses REG_DWORD, so the type changes along with the size.
    const uint32_t type = size == 4 ? REG_DWORD : REG_BINARY;
    ASSERT_EQ(RegSetValueExA(k, "decode_progress", 0, type, bytes.data(), (uint32_t)size), ERROR_SUCCESS);
    uint32_t got = 0;
    EXPECT_EQ(query(k, "DECODE_PROGRESS", &got), bytes) << size;
    EXPECT_EQ(got, type) << size;
  }
  // A value that fits the slot is written into the same file.
  struct stat now {};
  // The last write was 5 bytes, so a 4-byte write fits and the inode must stay the same.
  ASSERT_EQ(stat(file.c_str(), &now), 0);
  uint32_t v = 999;
  ASSERT_EQ(RegSetValueExA(k, "decode_progress", 0, REG_DWORD, &v, 4), ERROR_SUCCESS);
  struct stat after {};
  ASSERT_EQ(stat(file.c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, now.st_ino);
  uint32_t type = 0;
  // 999 is 0x3E7, stored as E7 03 00 00.
  EXPECT_EQ(query(k, "decode_progress", &type), std::vector<uint8_t>({0xE7, 0x03, 0, 0}));

  // Enumeration reads the same values.
  char name[64];
  uint32_t nameLen = sizeof name, dataLen = 4;
  uint32_t data = 0;
  // With dataLen 4 and a DWORD buffer, the data comes back in the same call as the name.
  ASSERT_EQ(RegEnumValueA(k, 0, name, &nameLen, &type, &data, &dataLen), ERROR_SUCCESS);
  EXPECT_STREQ(name, "decode_progress");
  EXPECT_EQ(data, 999u);

  // The store cleared under a writer that keeps the value mapped: the key
  // is made again and the next value lands in the new store.
  RegCloseKey(k);
  // The key must be created again before the next write lands in the new store.
  RegClearVolatileStore();
  k = create(HKEY_CURRENT_USER, "Software\\Brannok", REG_OPTION_VOLATILE);
  v = 7;
  ASSERT_EQ(RegSetValueExA(k, "decode_progress", 0, REG_DWORD, &v, 4), ERROR_SUCCESS);
  EXPECT_EQ(query(k, "decode_progress", &type), std::vector<uint8_t>({7, 0, 0, 0}));
  RegCloseKey(k);
}

// Two writer processes update one volatile value in place while a third
// reads it: every read is one of the written values, whole.
TEST_F(RegistryTest, VolatileValueUpdatedInPlaceIsNeverTorn) {
  HKEY k = create(HKEY_CURRENT_USER, "Software\\Brannok", REG_OPTION_VOLATILE);
  std::vector<uint8_t> a(4000, 0xAA), b(4000, 0xBB);
  ASSERT_EQ(RegSetValueExA(k, "v", 0, REG_BINARY, a.data(), (uint32_t)a.size()), ERROR_SUCCESS);
  // Two writers of 3000 writes each; w shifts the phase, so at each step they write opposite
  // patterns.
  pid_t writers[2];
  for (int w = 0; w < 2; ++w) {
    writers[w] = fork();
    ASSERT_GE(writers[w], 0);
    if (writers[w] == 0) {
      for (int i = 0; i < 3000; ++i) {
        auto& src = ((i + w) & 1) ? a : b;
        // A failed write ends the writer with 1, which the status check below reports.
        if (RegSetValueExA(k, "v", 0, REG_BINARY, src.data(), (uint32_t)src.size()) != ERROR_SUCCESS) _exit(1);
      }
      _exit(0);
    }
  }
  int torn = 0;
  for (int i = 0; i < 3000; ++i) {
    uint32_t type = 0;
    auto got = query(k, "v", &type);
    if (got != a && got != b) ++torn;
  }
  for (pid_t pid : writers) {
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
  }
  EXPECT_EQ(torn, 0);
  RegCloseKey(k);
}

// A writer that died inside an update leaves its slot marked busy: the next
// writer replaces the slot instead of waiting for ever.
TEST_F(RegistryTest, VolatileSlotLeftBusyByADeadWriterIsReplaced) {
  HKEY k = create(HKEY_CURRENT_USER, "Software\\Brannok", REG_OPTION_VOLATILE);
  uint32_t v = 1;
  ASSERT_EQ(RegSetValueExA(k, "decode_progress", 0, REG_DWORD, &v, 4), ERROR_SUCCESS);
  const std::string file = RegVolatileRoot() + "/HKEY_CURRENT_USER/software/brannok/=decode_progress";
  // The slot file is opened directly to leave it as a writer stopped midway would.
  const int fd = open(file.c_str(), O_RDWR);
  ASSERT_GE(fd, 0);
  const uint32_t busy = 5;  // odd: a writer is inside
  // The 4 bytes at offset 4 are the counter the test treats as the busy mark.
  ASSERT_EQ(pwrite(fd, &busy, 4, 4), 4);
  close(fd);
  uint32_t type = 0, size = 4, got = 0;
  // While the mark is odd, a read fails rather than return bytes that may be half written.
  EXPECT_NE(RegQueryValueExA(k, "decode_progress", nullptr, &type, &got, &size), ERROR_SUCCESS);
  v = 2;
  // The next write succeeds despite the mark, and the value reads back as 2.
  ASSERT_EQ(RegSetValueExA(k, "decode_progress", 0, REG_DWORD, &v, 4), ERROR_SUCCESS);
  EXPECT_EQ(query(k, "decode_progress", &type), std::vector<uint8_t>({2, 0, 0, 0}));
  RegCloseKey(k);
}

}  // namespace
