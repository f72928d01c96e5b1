// The module's class factory template, its setup data and its own
// registration: the compressed stream's media type with check bytes, the
// .kest extension and the media player's file type lists.
#include <algorithm>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "filter/decoder_filter.h"
#include "filter/filter_ids.h"
#include "platform/dshow/factory.h"
#include "platform/registry.h"

using namespace kestfilter;

namespace {

using plat::HKEY;

// The setup data that AMovieDllRegisterServer2 writes for the filter: an input pin taking the
// compressed stream type, and a pin marked as output by its third field that is registered with
// the audio type below.
const AMOVIESETUP_MEDIATYPE kInputTypes[] = {{&MEDIATYPE_Stream, &MEDIASUBTYPE_Kest}};
const AMOVIESETUP_MEDIATYPE kOutputTypes[] = {{&MEDIATYPE_Audio, &MEDIASUBTYPE_KestRegisteredOutput}};
const AMOVIESETUP_PIN kPins[] = {
    {u"Input", FALSE, FALSE, FALSE, FALSE, &GUID_NULL, nullptr, 1, kInputTypes},
    {u"Output", FALSE, TRUE, FALSE, FALSE, &GUID_NULL, nullptr, 1, kOutputTypes},
};
// Two pins at normal merit; the count must match kPins.
const AMOVIESETUP_FILTER kSetup = {&CLSID_KestAudioDecoder, kFilterName, MERIT_NORMAL, 2, kPins};

// The player lists store the pattern with its star, while the class-root extension key uses the
// bare extension.
constexpr const char* kExtension = "*.kest";
constexpr const char* kTypesKey = "SOFTWARE\\Microsoft\\MediaPlayer\\Player\\Extensions\\Types";
constexpr const char* kDescriptionsKey = "SOFTWARE\\Microsoft\\MediaPlayer\\Player\\Extensions\\Descriptions";
constexpr const char* kMuiDescriptionsKey = "SOFTWARE\\Microsoft\\MediaPlayer\\Player\\Extensions\\MUIDescriptions";
// ScanList needs enumeration and query rights, and adding or deleting the matched value needs set
// rights.
constexpr uint32_t kListAccess = plat::KEY_SET_VALUE | plat::KEY_ENUMERATE_SUB_KEYS | plat::KEY_QUERY_VALUE;

// Key named by the stream major type and the Kest subtype; RegisterMediaTypeCheckBytes fills it,
// and DllUnregisterServer deletes it by the same name.
std::string MediaTypeKey() {
  char name[128];
  std::snprintf(name, sizeof name, "Media Type\\%s\\%s", GuidToString(MEDIATYPE_Stream).c_str(),
                GuidToString(MEDIASUBTYPE_Kest).c_str());
  return name;
}

std::string ExtensionKey(const char* extension) {
  char name[128];
  std::snprintf(name, sizeof name, "Media Type\\Extensions\\%s", extension);
  return name;
}

// The player's per-extension key, from the extension without its "*".
std::string PlayerExtensionKey(const char* pattern) {
  // Example: "*.kest" gives a key ending in ".kest"; a pattern without a star is used as it is.
  std::string_view ext(pattern);
  if (!ext.empty() && ext.front() == '*') ext.remove_prefix(1);
  return "SOFTWARE\\Microsoft\\Multimedia\\WMPlayer\\Extensions\\" + std::string(ext);
}

// Null on failure, so each caller skips its values; keys are created non-volatile, so they persist
// across restarts.
HKEY CreateKey(HKEY root, const std::string& path) {
  HKEY key = nullptr;
  if (plat::RegCreateKeyExA(root, path.c_str(), 0, "REG_SZ", plat::REG_OPTION_NON_VOLATILE, plat::KEY_WRITE,
                            nullptr, &key, nullptr) != plat::ERROR_SUCCESS)
    return nullptr;
  return key;
}

// Opens without creating: a list that does not exist is left alone rather than made.
HKEY OpenKey(HKEY root, const char* path, uint32_t access) {
  HKEY key = nullptr;
  if (plat::RegOpenKeyExA(root, path, 0, access, &key) != plat::ERROR_SUCCESS) return nullptr;
  return key;
}

void SetString(HKEY key, const char* name, const std::string& value) { RegSetStringValue(key, name, value); }

// The results of both setters are ignored; a failed write leaves that value missing.
void SetDword(HKEY key, const char* name, DWORD value) {
  plat::RegSetValueExA(key, name, 0, plat::REG_DWORD, &value, sizeof value);
}

// A value name read as a decimal number: its leading digits (saturated), 0
// for a name that does not start with one.
uint64_t NameNumber(const std::string& name) {
  // Saturating at UINT32_MAX before the next step keeps n x 10 + 9 well inside 64 bits. Examples:
  // "12a" gives 12, "Foo" gives 0.
  uint64_t n = 0;
  for (char c : name) {
    if (c < '0' || c > '9') break;
    n = n * 10 + static_cast<uint64_t>(c - '0');
    if (n > UINT32_MAX) return UINT32_MAX;
  }
  return n;
}

struct ListScan {
  bool found = false;        // a value whose data names the pattern
  std::string foundName;     // its name
  uint64_t largestNumber = 0;
};

// Walks the values of a player list. The data is searched only as far as
// the value holds bytes; a value larger than the first buffer is read again
// whole rather than ending the walk. Stops at the first value that names
// the pattern.
ListScan ScanList(HKEY list, std::string_view pattern) {
  ListScan scan;
  // Only the data buffer grows; it is reused across values and stays at its largest size.
  std::vector<char> data(256);
  for (uint32_t index = 0;; ++index) {
    char name[257];
    uint32_t nameLen = sizeof name;
    uint32_t type = 0;
    uint32_t dataLen = static_cast<uint32_t>(data.size());
    plat::LSTATUS st = plat::RegEnumValueA(list, index, name, &nameLen, &type, data.data(), &dataLen);
    // A value of up to 1 MB gets one retry with a buffer of its reported size; a larger one, or a
    // name over 256 characters, stays at ERROR_MORE_DATA.
    if (st == plat::ERROR_MORE_DATA && dataLen > data.size() && dataLen <= (1u << 20)) {
      data.resize(dataLen);
      nameLen = sizeof name;
      dataLen = static_cast<uint32_t>(data.size());
      st = plat::RegEnumValueA(list, index, name, &nameLen, &type, data.data(), &dataLen);
    }
    // Skipping such a value moves on to the next index; any other status, the end of the list
    // included, ends the walk.
    if (st == plat::ERROR_MORE_DATA) continue;  // a name or value beyond any sensible size
    if (st != plat::ERROR_SUCCESS) break;
    const std::string valueName(name, nameLen);
    // Only this value's bytes are searched, so a shorter value cannot match leftovers of a longer
    // one in the reused buffer.
    const std::string_view bytes(data.data(), std::min<size_t>(dataLen, data.size()));
    // A substring match: data that contains the pattern anywhere counts.
    if (bytes.find(pattern) != std::string_view::npos) {
      scan.found = true;
      scan.foundName = valueName;
      return scan;
    }
    // Only values that do not match are counted, which is all of them when nothing matches.
    scan.largestNumber = std::max(scan.largestNumber, NameNumber(valueName));
  }
  return scan;
}

// Makes the async file reader the source for this type and stores one check-bytes entry.
void RegisterMediaTypeCheckBytes() {
  HKEY key = CreateKey(plat::HKEY_CLASSES_ROOT, MediaTypeKey());
  if (!key) return;
  SetString(key, "Source Filter", GuidToString(CLSID_AsyncReader));
  // The header's magic in file order.
  SetString(key, "0", "0,4,,84C6F911");
  plat::RegCloseKey(key);
}

// Maps the bare extension to the same reader, major type and subtype.
void RegisterExtension(const char* extension) {
  HKEY key = CreateKey(plat::HKEY_CLASSES_ROOT, ExtensionKey(extension));
  if (!key) return;
  SetString(key, "Source Filter", GuidToString(CLSID_AsyncReader));
  SetString(key, "Media Type", GuidToString(MEDIATYPE_Stream));
  SetString(key, "Subtype", GuidToString(MEDIASUBTYPE_Kest));
  plat::RegCloseKey(key);
}

// The description lists are only opened: a missing list or a failed open skips the value silently.
void SetListValue(const char* listPath, const std::string& name, const char* text) {
  HKEY key = OpenKey(plat::HKEY_LOCAL_MACHINE, listPath, plat::KEY_SET_VALUE);
  if (!key) return;
  SetString(key, name.c_str(), text);
  plat::RegCloseKey(key);
}

void DeleteListValue(const char* listPath, const std::string& name) {
  HKEY key = OpenKey(plat::HKEY_LOCAL_MACHINE, listPath, plat::KEY_SET_VALUE);
  if (!key) return;
  plat::RegDeleteValueA(key, name.c_str());
  plat::RegCloseKey(key);
}

void RegisterPlayerExtension(const char* pattern, const char* description, const char* muiDescription,
                             const char* perceivedType) {
  // A pattern that is already listed leaves all three lists untouched, so registering twice adds
  // no duplicate.
  if (HKEY types = OpenKey(plat::HKEY_LOCAL_MACHINE, kTypesKey, kListAccess)) {
    const ListScan scan = ScanList(types, pattern);
    if (!scan.found) {
      // The new name follows the largest numeric name: with values "3" and "10" it is "11". The
      // description lists get the same name, so their entries line up.
      const std::string name = std::to_string(scan.largestNumber + 1);
      SetString(types, name.c_str(), pattern);
      SetListValue(kDescriptionsKey, name, description);
      SetListValue(kMuiDescriptionsKey, name, muiDescription);
    }
    plat::RegCloseKey(types);
  }
  // The per-extension key is written even when the Types list could not be opened.
  HKEY key = CreateKey(plat::HKEY_LOCAL_MACHINE, PlayerExtensionKey(pattern));
  if (!key) return;
  SetDword(key, "Runtime", 7);
  SetDword(key, "Permissions", 15);
  SetString(key, "PerceivedType", perceivedType);
  plat::RegCloseKey(key);
}

void UnregisterPlayerExtension(const char* pattern) {
  HKEY types = OpenKey(plat::HKEY_LOCAL_MACHINE, kTypesKey, kListAccess);
  if (!types) return;
  // Only the first value naming the pattern is removed, together with the description entries of
  // the same name.
  const ListScan scan = ScanList(types, pattern);
  if (scan.found) {
    plat::RegDeleteValueA(types, scan.foundName.c_str());
    DeleteListValue(kDescriptionsKey, scan.foundName);
    DeleteListValue(kMuiDescriptionsKey, scan.foundName);
  }
  plat::RegCloseKey(types);
}

}  // namespace

// One template, so g_cTemplates is 1; its setup data is kSetup.
CFactoryTemplate g_Templates[] = {
    {kFilterName, &CLSID_KestAudioDecoder, CDecoderFilter::CreateInstance, nullptr, &kSetup},
};
int g_cTemplates = 1;

// The results of the filter's own registry steps are ignored; only the base registration's result
// is returned.
KEST_COM_EXPORT HRESULT DllRegisterServer() {
  RegisterMediaTypeCheckBytes();
  RegisterExtension(".kest");
  RegisterPlayerExtension(kExtension, "Kest Audio (*.kest)", "Kest Audio Processor", "audio");
  // TRUE registers the class and the filter from the templates; FALSE in DllUnregisterServer
  // removes them.
  return AMovieDllRegisterServer2(TRUE);
}

KEST_COM_EXPORT HRESULT DllUnregisterServer() {
  // The list entries are found by scanning for the pattern, so the number assigned at registration
  // need not be stored.
  UnregisterPlayerExtension(kExtension);
  plat::RegDeleteKeyA(plat::HKEY_LOCAL_MACHINE, PlayerExtensionKey(kExtension).c_str());
  plat::RegDeleteKeyA(plat::HKEY_CLASSES_ROOT, ExtensionKey(".kest").c_str());
  plat::RegDeleteKeyA(plat::HKEY_CLASSES_ROOT, MediaTypeKey().c_str());
  return AMovieDllRegisterServer2(FALSE);
}
