// The per-user folders of the named events and the registry: made with mode
// 0700, used only when they are real directories of this user that nobody
// else may write into, files in them opened without following links. A
// folder that another user made first (here: one given to another uid,
// which needs root, as CI runs) or that is open to others is refused, and
// nothing outside it changes.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "platform/event.h"
#include "platform/private_folder.h"
#include "platform/registry.h"
#include "support/scoped_env.h"
#include "support/scratch_dir.h"

namespace {

namespace fs = std::filesystem;

constexpr uid_t kOtherUser = 12345;
const char* const kEventName = "Codec_terminator_{E0B9A28C-6E6A-44b5-9C15-3429ACC02A98}";

std::string Read(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

void Put(const std::string& path, const std::string& bytes) { std::ofstream(path, std::ios::binary) << bytes; }

mode_t Mode(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(lstat(path.c_str(), &st), 0) << path;
  return st.st_mode;
}

// Everything under `dir` (links not followed): kind, owner, mode and the
// bytes of a file or the target of a link.
std::map<std::string, std::string> Tree(const std::string& dir) {
  std::map<std::string, std::string> tree;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    const std::string path = it->path().string();
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0) continue;
    std::string entry = std::to_string(st.st_mode) + " " + std::to_string(st.st_uid) + " ";
    if (S_ISLNK(st.st_mode)) entry += "-> " + fs::read_symlink(path).string();
    if (S_ISREG(st.st_mode)) entry += Read(path);
    tree[path] = entry;
  }
  return tree;
}

// What stands at a store's folder before the program comes.
enum class Planted {
  kOtherUsersFolder,      // another user made it first (mode 0700)
  kOtherUsersOpenFolder,  // another user made it first, open to all (0777)
  kOwnOpenFolder,         // ours, but others may write into it (0777)
  kOwnGroupWritable,      // ours, writable by the group (0770)
  kLinkToOwnFolder,       // a link (to a private folder of ours) in its place
  kFile,                  // a file in its place
};

struct PlantCase {
  Planted kind;
  const char* name;
  bool needsRoot;  // giving files to another user
};

const PlantCase kPlants[] = {
    {Planted::kOtherUsersFolder, "another user's folder", true},
    {Planted::kOtherUsersOpenFolder, "another user's folder open to all", true},
    {Planted::kOwnOpenFolder, "own folder open to all", false},
    {Planted::kOwnGroupWritable, "own folder writable by the group", false},
    {Planted::kLinkToOwnFolder, "link in place of the folder", false},
    {Planted::kFile, "file in place of the folder", false},
};

// Fills a planted folder with what another user would put there: links
// named as the files the programs use, to a file and a folder of ours.
void FillWithLinks(const std::string& folder, const std::string& victimFile, const std::string& victimDir) {
  fs::create_directory(folder);
  fs::create_symlink(victimFile, folder + "/" + kEventName);
  fs::create_symlink(victimDir + "/inside.txt", folder + "/.guard");
  for (const char* hive : {"HKEY_CURRENT_USER", "HKEY_LOCAL_MACHINE", "HKEY_CLASSES_ROOT"})
    fs::create_symlink(victimDir, folder + "/" + hive);
}

void GiveTo(const std::string& path, uid_t owner) {
  ASSERT_EQ(lchown(path.c_str(), owner, owner), 0) << path;
}

void Plant(Planted kind, const std::string& at, const std::string& victimFile, const std::string& victimDir) {
  switch (kind) {
    case Planted::kOtherUsersFolder:
    case Planted::kOtherUsersOpenFolder:
      FillWithLinks(at, victimFile, victimDir);
      for (const auto& e : fs::directory_iterator(at)) GiveTo(e.path().string(), kOtherUser);
      GiveTo(at, kOtherUser);
      ASSERT_EQ(chmod(at.c_str(), kind == Planted::kOtherUsersFolder ? 0700 : 0777), 0);
      break;
    case Planted::kOwnOpenFolder:
    case Planted::kOwnGroupWritable:
      FillWithLinks(at, victimFile, victimDir);
      ASSERT_EQ(chmod(at.c_str(), kind == Planted::kOwnOpenFolder ? 0777 : 0770), 0);
      break;
    case Planted::kLinkToOwnFolder:
      FillWithLinks(at + "-real", victimFile, victimDir);
      ASSERT_EQ(chmod((at + "-real").c_str(), 0700), 0);
      fs::create_symlink(at + "-real", at);
      break;
    case Planted::kFile:
      Put(at, "not a folder");
      break;
  }
}

// The store each case plants at.
enum class Store { kEvents, kVolatileRegistry, kPersistentRegistry };

// Every planted folder is refused, with a message naming it, by every call
// that would use it; the file and folder that its links lead to, and the
// planted folder itself, stay exactly as they were.
TEST(PrivateFolder, PlantedFoldersAreRefusedAndNothingOutsideChanges) {
  const bool root = geteuid() == 0;
  for (Store store : {Store::kEvents, Store::kVolatileRegistry, Store::kPersistentRegistry}) {
    for (const PlantCase& c : kPlants) {
      if (c.needsRoot && !root) continue;
      SCOPED_TRACE(std::string(c.name) + (store == Store::kEvents              ? " (events)"
                                          : store == Store::kVolatileRegistry ? " (volatile registry)"
                                                                               : " (registry)"));
      ScratchDir dir;
      const std::string victimFile = dir.sub("mine.txt");
      const std::string victimDir = dir.sub("my-folder");
      Put(victimFile, "the first account's own file");
      fs::create_directory(victimDir);
      Put(victimDir + "/inside.txt", "kept");
      const std::string planted = dir.sub("planted");
      Plant(c.kind, planted, victimFile, victimDir);
      const auto before = Tree(dir.path());

      if (store == Store::kEvents) {
        plat::EventSetStorageRoot(planted);
        const plat::FolderCheck check = plat::EventStorageCheck();
        EXPECT_TRUE(check.refused());
        EXPECT_NE(check.problem.find(planted), std::string::npos) << check.problem;
        for (plat::HANDLE e : {plat::CreateEventA(nullptr, true, false, kEventName),
                               plat::OpenEventA(0, false, kEventName)}) {
          EXPECT_EQ(e, nullptr);
          if (e) plat::CloseHandle(e);
        }
        plat::EventSetStorageRoot("");
      } else {
        const bool isVolatile = store == Store::kVolatileRegistry;
        plat::RegSetStorageRoots(isVolatile ? dir.sub("persist") : planted, isVolatile ? planted : dir.sub("vol"));
        const plat::FolderCheck check = plat::RegStorageCheck();
        EXPECT_TRUE(check.refused());
        EXPECT_NE(check.problem.find(planted), std::string::npos) << check.problem;
        plat::HKEY key = nullptr;
        EXPECT_EQ(plat::RegCreateKeyExA(plat::HKEY_CURRENT_USER, "Software\\Brannok", 0, "REG_SZ",
                                        isVolatile ? plat::REG_OPTION_VOLATILE : plat::REG_OPTION_NON_VOLATILE,
                                        plat::KEY_ALL_ACCESS, nullptr, &key, nullptr),
                  plat::ERROR_ACCESS_DENIED);
        EXPECT_EQ(plat::RegOpenKeyExA(plat::HKEY_CURRENT_USER, "Software\\Brannok", 0, plat::KEY_ALL_ACCESS, &key),
                  plat::ERROR_ACCESS_DENIED);
        const uint32_t value = 7;
        EXPECT_EQ(plat::RegSetValueExA(plat::HKEY_LOCAL_MACHINE, "v", 0, plat::REG_DWORD, &value, 4),
                  plat::ERROR_ACCESS_DENIED);
        uint32_t size = 4;
        uint32_t read = 0;
        EXPECT_EQ(plat::RegQueryValueExA(plat::HKEY_CURRENT_USER, "v", nullptr, nullptr, &read, &size),
                  plat::ERROR_ACCESS_DENIED);
        if (isVolatile) plat::RegClearVolatileStore();
        plat::RegSetStorageRoots("", "");
      }
      // The scratch folder also holds the registry folder that was not
      // planted (made fresh): everything else is as it was.
      auto after = Tree(dir.path());
      for (const char* made : {"persist", "vol"}) after.erase(dir.sub(made));
      EXPECT_TRUE(after == before);
      EXPECT_EQ(Read(victimFile), "the first account's own file");
    }
  }
}

// Missing folders are made with mode 0700, also the ones above a folder
// that a test or user names, whatever the umask lets through.
TEST(PrivateFolder, MissingFoldersAreMadePrivate) {
  ScratchDir dir;
  const mode_t oldMask = umask(022);
  plat::EventSetStorageRoot(dir.sub("a/b/events"));
  plat::RegSetStorageRoots(dir.sub("c/reg"), dir.sub("d/e/vreg"));
  plat::HANDLE e = plat::CreateEventA(nullptr, true, false, kEventName);
  EXPECT_NE(e, nullptr);
  plat::HKEY key = nullptr;
  EXPECT_EQ(plat::RegCreateKeyExA(plat::HKEY_CURRENT_USER, "Software\\Brannok", 0, "REG_SZ", plat::REG_OPTION_VOLATILE,
                                  plat::KEY_ALL_ACCESS, nullptr, &key, nullptr),
            plat::ERROR_SUCCESS);
  plat::RegCloseKey(key);
  plat::CloseHandle(e);
  plat::EventSetStorageRoot("");
  plat::RegSetStorageRoots("", "");
  umask(oldMask);
  for (const char* made : {"a", "a/b", "a/b/events", "c", "c/reg", "d", "d/e", "d/e/vreg"}) {
    SCOPED_TRACE(made);
    EXPECT_EQ(Mode(dir.sub(made)) & 07777, 0700u);
  }
}

// A folder of ours that others may read but not write into (as earlier
// versions made them) holds nothing anyone else put there: it is made
// private and used.
TEST(PrivateFolder, OwnFolderReadableByOthersIsMadePrivateAndUsed) {
  ScratchDir dir;
  fs::create_directory(dir.sub("events"));
  ASSERT_EQ(chmod(dir.sub("events").c_str(), 0755), 0);
  plat::EventSetStorageRoot(dir.sub("events"));
  EXPECT_TRUE(plat::EventStorageCheck().ready());
  plat::HANDLE e = plat::CreateEventA(nullptr, true, false, kEventName);
  EXPECT_NE(e, nullptr);
  plat::CloseHandle(e);
  plat::EventSetStorageRoot("");
  EXPECT_EQ(Mode(dir.sub("events")) & 07777, 0700u);
}

// Inside a folder of ours, a link named as an event's or a value's file
// (which only this user could have put there) is never followed.
TEST(PrivateFolder, LinksInsideTheFoldersAreNotFollowed) {
  ScratchDir dir;
  const std::string victim = dir.sub("mine.txt");
  Put(victim, "the first account's own file");
  fs::create_directory(dir.sub("events"));
  plat::EventSetStorageRoot(dir.sub("events"));
  for (const char* linked : {kEventName, ".guard"}) {
    SCOPED_TRACE(linked);
    fs::remove(dir.sub("events/") + linked);
    fs::create_symlink(victim, dir.sub("events/") + linked);
    plat::HANDLE e = plat::CreateEventA(nullptr, true, false, kEventName);
    EXPECT_EQ(e, nullptr);
    if (e) plat::CloseHandle(e);
    fs::remove(dir.sub("events/") + linked);
  }
  plat::EventSetStorageRoot("");

  plat::RegSetStorageRoots(dir.sub("reg"), dir.sub("vreg"));
  for (uint32_t options : {plat::REG_OPTION_NON_VOLATILE, plat::REG_OPTION_VOLATILE}) {
    SCOPED_TRACE(options);
    plat::HKEY key = nullptr;
    ASSERT_EQ(plat::RegCreateKeyExA(plat::HKEY_CURRENT_USER, "Software\\Brannok", 0, "REG_SZ", options,
                                    plat::KEY_ALL_ACCESS, nullptr, &key, nullptr),
              plat::ERROR_SUCCESS);
    const std::string folder = (options ? dir.sub("vreg") : dir.sub("reg")) + "/HKEY_CURRENT_USER/software/brannok";
    fs::create_symlink(victim, folder + "/=progress");
    uint32_t size = 64;
    char read[64];
    EXPECT_EQ(plat::RegQueryValueExA(key, "progress", nullptr, nullptr, read, &size), plat::ERROR_FILE_NOT_FOUND);
    // A write replaces the link with the value's own file.
    const uint32_t value = 500;
    EXPECT_EQ(plat::RegSetValueExA(key, "progress", 0, plat::REG_DWORD, &value, 4), plat::ERROR_SUCCESS);
    EXPECT_TRUE(S_ISREG(Mode(folder + "/=progress")));
    uint32_t back = 0;
    size = 4;
    EXPECT_EQ(plat::RegQueryValueExA(key, "progress", nullptr, nullptr, &back, &size), plat::ERROR_SUCCESS);
    EXPECT_EQ(back, value);
    plat::RegCloseKey(key);
    plat::RegDeleteKeyA(plat::HKEY_CURRENT_USER, "Software\\Brannok");
  }
  plat::RegSetStorageRoots("", "");
  EXPECT_EQ(Read(victim), "the first account's own file");
}

// Where XDG_RUNTIME_DIR names a private folder of this user, both volatile
// stores live there; else (unset, not absolute, not private) in /dev/shm
// under names with the user's id.
TEST(PrivateFolder, DefaultFoldersLiveInTheRuntimeFolder) {
  ScratchDir dir;
  fs::create_directory(dir.sub("run"));
  ASSERT_EQ(chmod(dir.sub("run").c_str(), 0700), 0);
  fs::create_directory(dir.sub("shared"));
  ASSERT_EQ(chmod(dir.sub("shared").c_str(), 0777), 0);
  // The environment of the test run stays as it was.
  ScopedEnv events("KEST_EVENT_ROOT", nullptr), reg("KEST_REGISTRY_ROOT", nullptr),
      vreg("KEST_REGISTRY_VOLATILE_ROOT", nullptr), runtime("XDG_RUNTIME_DIR", nullptr);
  const std::string uid = std::to_string(geteuid());
  const std::string shm = "/dev/shm/kest-events-" + uid, shmRegistry = "/dev/shm/kest-registry-" + uid;
  struct Case {
    const char* name;
    bool set;             // XDG_RUNTIME_DIR set
    std::string runtime;  // its value
    std::string events, registry;
  } cases[] = {
      {"unset", false, "", shm, shmRegistry},
      {"empty", true, "", shm, shmRegistry},
      {"private", true, dir.sub("run"), dir.sub("run/kest-events"), dir.sub("run/kest-registry")},
      {"open to all", true, dir.sub("shared"), shm, shmRegistry},
      {"relative", true, "run", shm, shmRegistry},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    runtime.Set(c.set ? c.runtime.c_str() : nullptr);
    plat::EventSetStorageRoot("");
    plat::RegSetStorageRoots("", "");
    EXPECT_EQ(plat::EventStorageRoot(), c.events);
    EXPECT_EQ(plat::RegVolatileRoot(), c.registry);
  }
  // The runtime folder's event folder is made private on use.
  runtime.Set(dir.sub("run").c_str());
  plat::EventSetStorageRoot("");
  plat::HANDLE e = plat::CreateEventA(nullptr, true, false, kEventName);
  EXPECT_NE(e, nullptr);
  plat::CloseHandle(e);
  EXPECT_EQ(Mode(dir.sub("run/kest-events")) & 07777, 0700u);
  plat::EventSetStorageRoot("");
  plat::RegSetStorageRoots("", "");
}

}  // namespace
