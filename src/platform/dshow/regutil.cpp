/*
 * Wraps the platform registry calls for string values and whole-tree deletion. Writes store the
 * text without a terminator, reads query the size before the data, and deletion empties a key
 * depth first before removing the key itself.
 */
#include "platform/dshow/regutil.h"

using plat::HKEY;
using plat::LSTATUS;

LSTATUS RegSetStringValue(HKEY key, const char* name, const std::string& value) {
  return plat::RegSetValueExA(key, name, 0, plat::REG_SZ, value.data(),
                              static_cast<uint32_t>(value.size()));
}

bool RegGetStringValue(HKEY key, const char* name, std::string* value) {
  // The first query passes no buffer, so it only reports the type and byte size; a value that is
  // not REG_SZ fails here.
  uint32_t type = 0, size = 0;
  if (plat::RegQueryValueExA(key, name, nullptr, &type, nullptr, &size) != plat::ERROR_SUCCESS ||
      type != plat::REG_SZ)
    return false;
  std::string data(size, '\0');
  // A size of zero skips the second query and yields an empty string.
  if (size && plat::RegQueryValueExA(key, name, nullptr, &type, data.data(), &size) !=
                  plat::ERROR_SUCCESS)
    return false;
  // The second query may report fewer bytes than the first, and trailing zeros are then stripped,
  // so "abc\0" of size 4 becomes "abc".
  data.resize(size);
  while (!data.empty() && data.back() == '\0') data.pop_back();
  *value = data;
  return true;
}

LSTATUS RegDeleteTree(HKEY parent, const char* subKey) {
  HKEY key = nullptr;
  LSTATUS st = plat::RegOpenKeyExA(parent, subKey, 0, plat::KEY_ALL_ACCESS, &key);
  // A key that is not there counts as deleted, so deleting the same tree twice succeeds.
  if (st == plat::ERROR_FILE_NOT_FOUND) return plat::ERROR_SUCCESS;
  if (st != plat::ERROR_SUCCESS) return st;
  for (;;) {
    char name[260];
    uint32_t len = sizeof name;
    // Index 0 is asked for each time because every pass deletes that subkey; the loop ends at the
    // first failed enumeration, normally when none are left.
    if (plat::RegEnumKeyExA(key, 0, name, &len) != plat::ERROR_SUCCESS) break;
    st = RegDeleteTree(key, name);
    if (st != plat::ERROR_SUCCESS) {
      // The handle is closed before the child's error is passed up.
      plat::RegCloseKey(key);
      return st;
    }
  }
  plat::RegCloseKey(key);
  st = plat::RegDeleteKeyA(parent, subKey);
  return st == plat::ERROR_FILE_NOT_FOUND ? plat::ERROR_SUCCESS : st;
}
