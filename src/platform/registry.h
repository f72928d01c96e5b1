// A persistent, typed key/value registry with the shape of the classic
// Windows registry calls. Keys live as directories on disk (one tree per
// root), values as files replaced atomically; volatile keys live in a
// memory-backed directory and vanish when it is cleared (as at a reboot).
#pragma once

#include <cstdint>
#include <string>

#include "platform/private_folder.h"

namespace plat {

struct RegKey;
using HKEY = RegKey*;

extern HKEY const HKEY_CLASSES_ROOT;
extern HKEY const HKEY_CURRENT_USER;
extern HKEY const HKEY_LOCAL_MACHINE;

using LSTATUS = long;
constexpr LSTATUS ERROR_SUCCESS = 0;
constexpr LSTATUS ERROR_FILE_NOT_FOUND = 2;
constexpr LSTATUS ERROR_ACCESS_DENIED = 5;
constexpr LSTATUS ERROR_INVALID_HANDLE = 6;
constexpr LSTATUS ERROR_INVALID_PARAMETER = 87;
constexpr LSTATUS ERROR_MORE_DATA = 234;
constexpr LSTATUS ERROR_NO_MORE_ITEMS = 259;
constexpr LSTATUS ERROR_CHILD_MUST_BE_VOLATILE = 1021;
constexpr LSTATUS ERROR_KEY_HAS_CHILDREN = 1020;
constexpr LSTATUS ERROR_WRITE_FAULT = 29;

constexpr uint32_t REG_NONE = 0;
constexpr uint32_t REG_SZ = 1;
constexpr uint32_t REG_BINARY = 3;
constexpr uint32_t REG_DWORD = 4;

constexpr uint32_t REG_OPTION_NON_VOLATILE = 0;
constexpr uint32_t REG_OPTION_VOLATILE = 1;

constexpr uint32_t REG_CREATED_NEW_KEY = 1;
constexpr uint32_t REG_OPENED_EXISTING_KEY = 2;

constexpr uint32_t KEY_QUERY_VALUE = 0x0001;
constexpr uint32_t KEY_SET_VALUE = 0x0002;
constexpr uint32_t KEY_CREATE_SUB_KEY = 0x0004;
constexpr uint32_t KEY_ENUMERATE_SUB_KEYS = 0x0008;
constexpr uint32_t KEY_READ = 0x20019;
constexpr uint32_t KEY_WRITE = 0x20006;
constexpr uint32_t KEY_ALL_ACCESS = 0xF003F;

// Creates the key (and any missing parents) or opens it when it exists.
// A new key records `keyClass` and is volatile when `options` says so; a key
// under a volatile key must itself be volatile.
LSTATUS RegCreateKeyExA(HKEY parent, const char* subKey, uint32_t reserved, const char* keyClass,
                        uint32_t options, uint32_t access, void* security, HKEY* result,
                        uint32_t* disposition);
LSTATUS RegOpenKeyExA(HKEY parent, const char* subKey, uint32_t options, uint32_t access,
                      HKEY* result);
LSTATUS RegCloseKey(HKEY key);

LSTATUS RegSetValueExA(HKEY key, const char* valueName, uint32_t reserved, uint32_t type,
                       const void* data, uint32_t size);
// `size` in: the buffer's capacity; out: the value's size. A null `data`
// asks for the size only; a too small buffer gives ERROR_MORE_DATA.
LSTATUS RegQueryValueExA(HKEY key, const char* valueName, uint32_t* reserved, uint32_t* type,
                         void* data, uint32_t* size);
LSTATUS RegDeleteValueA(HKEY key, const char* valueName);
// Deletes a key that has no subkeys.
LSTATUS RegDeleteKeyA(HKEY parent, const char* subKey);

// Enumeration runs in a stable order: names sorted case-insensitively.
// `nameLen` in: capacity including the terminator; out: characters written.
LSTATUS RegEnumKeyExA(HKEY key, uint32_t index, char* name, uint32_t* nameLen);
LSTATUS RegEnumValueA(HKEY key, uint32_t index, char* name, uint32_t* nameLen, uint32_t* type,
                      void* data, uint32_t* dataLen);

// Storage locations. By default the persistent store is per user under the
// home directory (~/.local/share/kest/registry) and the volatile store is in
// $XDG_RUNTIME_DIR/kest-registry when XDG_RUNTIME_DIR is set, else in
// /dev/shm/kest-registry-<uid>; tests point both at directories of their
// own. The choice holds for the whole process, shared modules included.
// Both folders, default or named, are made with mode 0700 and used only when
// they are real directories of this user that nobody else may use
// (private_folder.h): otherwise every call fails with ERROR_ACCESS_DENIED.
// Value files are opened without following links.
void RegSetStorageRoots(const std::string& persistentDir, const std::string& volatileDir);
std::string RegPersistentRoot();
std::string RegVolatileRoot();
// Makes both folders when missing and checks them: refused (with a message
// naming the folder) when one stands there but is not this user's alone.
FolderCheck RegStorageCheck();
// Removes every volatile key, as a restart of the machine would.
void RegClearVolatileStore();

}  // namespace plat
