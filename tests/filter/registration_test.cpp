// The module's self-registration against the registry stand-in: the media
// type with check bytes, the extension, the media player's lists and the
// filter itself, as the test graph's builder finds them.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "filter/filter_ids.h"
#include "filter/graph_fixture.h"
#include "filter/test_files.h"
#include "platform/dshow/regutil.h"

namespace kestfilter::test {
namespace {

using plat::HKEY;

// Types, Descriptions and MUIDescriptions share value names, so one number ties an extension's
// entry to its two descriptions. Registration adds the same name to all three lists, and
// unregistration removes it from all three.
constexpr const char* kTypes = "SOFTWARE\\Microsoft\\MediaPlayer\\Player\\Extensions\\Types";
constexpr const char* kDescriptions = "SOFTWARE\\Microsoft\\MediaPlayer\\Player\\Extensions\\Descriptions";
constexpr const char* kMuiDescriptions = "SOFTWARE\\Microsoft\\MediaPlayer\\Player\\Extensions\\MUIDescriptions";
// Per-extension key that registration creates and unregistration deletes whole, so nothing under
// it survives unregistering.
constexpr const char* kPlayerKey = "SOFTWARE\\Microsoft\\Multimedia\\WMPlayer\\Extensions\\.kest";

using Values = std::vector<std::pair<std::string, std::string>>;

// A fatal ASSERT inside this void helper returns only from the helper, so the test goes on after a
// failed create. An empty Values still leaves an existing, empty key, which registration treats as
// a list that is present.
void CreateList(const char* path, const Values& values) {
  HKEY key = nullptr;
  ASSERT_EQ(plat::RegCreateKeyExA(plat::HKEY_LOCAL_MACHINE, path, 0, "REG_SZ", plat::REG_OPTION_NON_VOLATILE,
                                  plat::KEY_ALL_ACCESS, nullptr, &key, nullptr),
            plat::ERROR_SUCCESS);
  for (const auto& [name, data] : values) RegSetStringValue(key, name.c_str(), data);
  plat::RegCloseKey(key);
}

// Every value of a key as text, in enumeration order.
Values ReadValues(HKEY root, const char* path) {
  Values out;
  HKEY key = nullptr;
  // A key that cannot be opened reads as an empty list, the same as an empty key; the checks after
  // unregistering rely on this.
  if (plat::RegOpenKeyExA(root, path, 0, plat::KEY_READ, &key) != plat::ERROR_SUCCESS) return out;
  for (uint32_t i = 0;; ++i) {
    // The enumeration writes the name's length back into len, which is why len is reset on each
    // pass and used to build the name string.
    char name[260];
    uint32_t len = sizeof name;
    // The loop ends at the first failing index, normally the one just past the last value.
    if (plat::RegEnumValueA(key, i, name, &len, nullptr, nullptr, nullptr) != plat::ERROR_SUCCESS) break;
    std::string value;
    // The result is ignored, and value starts empty on each pass.
    RegGetStringValue(key, name, &value);
    out.emplace_back(std::string(name, len), value);
  }
  plat::RegCloseKey(key);
  return out;
}

bool KeyExists(HKEY root, const std::string& path) {
  HKEY key = nullptr;
  if (plat::RegOpenKeyExA(root, path.c_str(), 0, plat::KEY_READ, &key) != plat::ERROR_SUCCESS) return false;
  plat::RegCloseKey(key);
  return true;
}

DWORD Dword(HKEY root, const char* path, const char* name) {
  HKEY key = nullptr;
  // The sentinel is returned when the key cannot be opened, the query fails or the type is not
  // REG_DWORD. A missing value then fails the comparison with 7 or 15 instead of matching a zero.
  DWORD v = 0xDEADBEEF;
  uint32_t size = sizeof v, type = 0;
  if (plat::RegOpenKeyExA(root, path, 0, plat::KEY_READ, &key) != plat::ERROR_SUCCESS) return v;
  if (plat::RegQueryValueExA(key, name, nullptr, &type, &v, &size) != plat::ERROR_SUCCESS || type != plat::REG_DWORD)
    v = 0xDEADBEEF;
  plat::RegCloseKey(key);
  return v;
}

// Key under the classes root named by the major type and subtype GUIDs. Registration fills it with
// the check-bytes value and the source filter.
std::string MediaTypeKey() {
  return "Media Type\\" + GuidToString(MEDIATYPE_Stream) + "\\" + GuidToString(MEDIASUBTYPE_Kest);
}

using FilterRegistration = FilterGraphTest;

// Render fails before registration, works after two registrations, and fails again after
// unregistration. Existing entries in the player lists come through unchanged.
TEST_F(FilterRegistration, RegistersTypesAndPlayerEntryAndRendersByNameUntilUnregistered) {
  LoadModule();
  // The names 1 and 7 have a gap, so the new entry's name is the highest name plus one (8). The
  // count plus one (3) would be wrong.
  CreateList(kTypes, {{"1", "*.mp3"}, {"7", "*.wav;*.wma"}});
  CreateList(kDescriptions, {{"1", "MP3"}, {"7", "Wave"}});
  // An empty MUIDescriptions key counts as a list, so registration writes its description there
  // too.
  CreateList(kMuiDescriptions, {});
  // The file is written before registering, so the first RenderFile shows that nothing can build a
  // graph for it while unregistered.
  const std::string path = WriteFile("song.kest", kest::test::WriteKest(RandomFrames(6, 51), BlocksOf(4)));
  {
    graph::TestGraph g;
    EXPECT_EQ(g.RenderFile(path), VFW_E_NOT_FOUND);
    EXPECT_TRUE(g.Teardown());
  }

  ASSERT_EQ(module_->Register(), S_OK);
  // The second call must find the *.kest entry from the first and add nothing, which the single
  // "8" in each list checks.
  ASSERT_EQ(module_->Register(), S_OK);  // a second time adds no second entry
  EXPECT_EQ(ReadValues(plat::HKEY_LOCAL_MACHINE, kTypes), (Values{{"1", "*.mp3"}, {"7", "*.wav;*.wma"}, {"8", "*.kest"}}));
  EXPECT_EQ(ReadValues(plat::HKEY_LOCAL_MACHINE, kDescriptions),
            (Values{{"1", "MP3"}, {"7", "Wave"}, {"8", "Kest Audio (*.kest)"}}));
  EXPECT_EQ(ReadValues(plat::HKEY_LOCAL_MACHINE, kMuiDescriptions), (Values{{"8", "Kest Audio Processor"}}));
  EXPECT_EQ(Dword(plat::HKEY_LOCAL_MACHINE, kPlayerKey, "Runtime"), 7u);
  EXPECT_EQ(Dword(plat::HKEY_LOCAL_MACHINE, kPlayerKey, "Permissions"), 15u);
  std::string text;
  HKEY key = nullptr;
  ASSERT_EQ(plat::RegOpenKeyExA(plat::HKEY_LOCAL_MACHINE, kPlayerKey, 0, plat::KEY_READ, &key), plat::ERROR_SUCCESS);
  EXPECT_TRUE(RegGetStringValue(key, "PerceivedType", &text));
  EXPECT_EQ(text, "audio");
  plat::RegCloseKey(key);

  EXPECT_EQ(ReadValues(plat::HKEY_CLASSES_ROOT, MediaTypeKey().c_str()),
            (Values{{"0", "0,4,,84C6F911"}, {"Source Filter", "{E436EBB5-524F-11CE-9F53-0020AF0BA770}"}}));
  EXPECT_EQ(ReadValues(plat::HKEY_CLASSES_ROOT, "Media Type\\Extensions\\.kest"),
            (Values{{"Media Type", "{E436EB83-524F-11CE-9F53-0020AF0BA770}"},
                    {"Source Filter", "{E436EBB5-524F-11CE-9F53-0020AF0BA770}"},
                    {"Subtype", "{A721EC58-6FFB-47B3-8805-AD75E0417C26}"}}));
  // Pins the class id's text, so a changed GUID shows up here before any key lookup.
  const std::string clsid = GuidToString(CLSID_KestAudioDecoder);
  EXPECT_EQ(clsid, "{F607776E-2101-491A-9265-9F7CB67C6BBB}");
  EXPECT_TRUE(KeyExists(plat::HKEY_CLASSES_ROOT, "CLSID\\" + clsid + "\\Pins\\Output\\Types\\" +
                                                    GuidToString(MEDIATYPE_Audio) +
                                                    "\\{00005382-0000-0010-8000-00BB00389B71}"));
  graph::FilterMatch match;
  // Looks the filter up by input type the way the graph builder does. The match must carry the
  // name, the merit and the path of the loaded module.
  ASSERT_TRUE(graph::FindFilterForInputType(MEDIATYPE_Stream, MEDIASUBTYPE_Kest, &match));
  EXPECT_EQ(match.clsid, CLSID_KestAudioDecoder);
  EXPECT_EQ(match.name, kFilterNameNarrow);
  EXPECT_EQ(match.merit, MERIT_NORMAL);
  EXPECT_EQ(match.modulePath, module_->Path());
  // The check bytes find a file of any name; a tagged file only by its
  // extension.
  graph::SourceMatch source;
  // The .bin name gives no extension match, so only the check bytes can lead to the source.
  ASSERT_TRUE(graph::FindSourceForFile(WriteFile("song.bin", kest::test::WriteKest(RandomFrames(6, 51), BlocksOf(4))),
                                       &source));
  EXPECT_EQ(source.subtype, MEDIASUBTYPE_Kest);
  kest::test::KestWriteOptions tagged = BlocksOf(4);
  tagged.id3 = true;
  // With the ID3 option, the same frames written under a .bin name no longer match the check
  // bytes, so no source is found.
  EXPECT_FALSE(graph::FindSourceForFile(WriteFile("tagged.bin", kest::test::WriteKest(RandomFrames(6, 51), tagged)),
                                        &source));
  {
    graph::TestGraph g;
    // The same file that failed before now renders and plays to end of stream with some output.
    ASSERT_EQ(g.RenderFile(path), S_OK);
    ASSERT_EQ(g.Run(), S_OK);
    EXPECT_TRUE(g.Sink()->WaitForEvent(graph::SinkEvent::EndOfStream, 1, g.TimeoutMs()));
    EXPECT_GT(g.Sink()->SampleBytes().size(), 0u);
    EXPECT_TRUE(g.Teardown());
  }

  // Only entry 8 is removed from each list. Entries 1 and 7 stay, and every key that registration
  // created is deleted.
  ASSERT_EQ(module_->Unregister(), S_OK);
  EXPECT_EQ(ReadValues(plat::HKEY_LOCAL_MACHINE, kTypes), (Values{{"1", "*.mp3"}, {"7", "*.wav;*.wma"}}));
  EXPECT_EQ(ReadValues(plat::HKEY_LOCAL_MACHINE, kDescriptions), (Values{{"1", "MP3"}, {"7", "Wave"}}));
  // The MUIDescriptions key itself still exists but holds no values.
  EXPECT_TRUE(ReadValues(plat::HKEY_LOCAL_MACHINE, kMuiDescriptions).empty());
  EXPECT_FALSE(KeyExists(plat::HKEY_LOCAL_MACHINE, kPlayerKey));
  EXPECT_FALSE(KeyExists(plat::HKEY_CLASSES_ROOT, MediaTypeKey()));
  EXPECT_FALSE(KeyExists(plat::HKEY_CLASSES_ROOT, "Media Type\\Extensions\\.kest"));
  EXPECT_FALSE(KeyExists(plat::HKEY_CLASSES_ROOT, "CLSID\\" + clsid));
  {
    graph::TestGraph g;
    EXPECT_EQ(g.RenderFile(path), VFW_E_NOT_FOUND);
    EXPECT_TRUE(g.Teardown());
  }
}

TEST_F(FilterRegistration, PlayerListSearch) {
  LoadModule();
  const std::string longOther(300, 'x');
  // In the shorter-value case, "*.kes" read into a buffer still holding "abcdet" would leave the
  // bytes "*.kest". The search must stop at the value's own length and add entry 3.
  struct Case {
    const char* what;
    bool listExists;
    Values before;
    bool unregister;  // unregister after registering
    Values after;     // Types after the call(s)
  } cases[] = {
      {"empty list", true, {}, false, {{"1", "*.kest"}}},
      {"listed after a semicolon", true, {{"1", "*.mp3;*.kest"}}, false, {{"1", "*.mp3;*.kest"}}},
      {"names that are not numbers read as 0", true, {{"abc", "*.mp3"}, {"12x", "*.wav"}}, false,
       {{"12x", "*.wav"}, {"13", "*.kest"}, {"abc", "*.mp3"}}},
      // The data of a value is searched only over its own bytes.
      {"no match across a shorter value", true, {{"1", "abcdet"}, {"2", "*.kes"}}, false,
       {{"1", "abcdet"}, {"2", "*.kes"}, {"3", "*.kest"}}},
      // A value longer than the list buffer does not end the search.
      {"entry behind a long value", true, {{"1", longOther}, {"2", "*.kest"}}, false,
       {{"1", longOther}, {"2", "*.kest"}}},
      {"entry inside a long value", true, {{"1", longOther + ";*.kest"}}, false, {{"1", longOther + ";*.kest"}}},
      {"no list: nothing added", false, {}, false, {}},
      {"unregistering removes only the first entry", true, {{"3", "*.kest"}, {"5", "*.wav;*.kest"}}, true,
       {{"5", "*.wav;*.kest"}}},
  };
  // Each case gets its own directory, and therefore its own empty registry.
  int round = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string root = dir_.sub("case" + std::to_string(round++));
    // Registry storage moves to the case's fresh roots, so lists and keys from earlier cases are
    // gone.
    plat::RegSetStorageRoots(root + "/reg", root + "/vreg");
    // With no list keys, registration creates no Types list (after is empty), yet still creates
    // the player key.
    if (c.listExists) {
      CreateList(kTypes, c.before);
      Values descriptions;
      // Descriptions reuse the type names with data "d" plus the name, so the name comparison
      // below lines up entry for entry.
      for (const auto& [name, data] : c.before) descriptions.emplace_back(name, "d" + name);
      CreateList(kDescriptions, descriptions);
      CreateList(kMuiDescriptions, descriptions);
    }
    ASSERT_EQ(module_->Register(), S_OK);
    // Registering finds entry 3 and adds nothing. Unregistering then deletes value 3 and leaves 5,
    // although it also lists *.kest.
    if (c.unregister) {
      ASSERT_EQ(module_->Unregister(), S_OK);
    }
    EXPECT_EQ(ReadValues(plat::HKEY_LOCAL_MACHINE, kTypes), c.after);
    // The descriptions follow the entries.
    Values names;
    // Only names are compared, because the description that registration adds has its own text
    // rather than "d" plus a name.
    for (const auto& [name, data] : ReadValues(plat::HKEY_LOCAL_MACHINE, kDescriptions)) names.emplace_back(name, "");
    Values expected;
    for (const auto& [name, data] : c.after) expected.emplace_back(name, "");
    EXPECT_EQ(names, expected);
    // The player's own key is there in every case until unregistered.
    EXPECT_EQ(KeyExists(plat::HKEY_LOCAL_MACHINE, kPlayerKey), !c.unregister);
  }
}

}  // namespace
}  // namespace kestfilter::test
