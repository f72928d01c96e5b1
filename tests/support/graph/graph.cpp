/*
 * Finds the source and filter classes for a file by walking registry keys through the Key wrapper,
 * matching an extension or check-byte patterns, then picking the highest-merit filter with a
 * matching input pin. TestGraph keeps its filters referenced in upstream order (source first, sink
 * last) and records each connection it makes so it can undo them newest first. Each graph call it
 * makes holds a Guard from its one Watchdog, whose thread ends the process if the call passes its
 * deadline. Teardown stops, disconnects and releases, in that order, before asking each loaded
 * module whether it may unload.
 */
#include "support/graph/graph.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "platform/dshow/factory.h"
#include "platform/registry.h"

namespace graph {

using plat::HKEY;

namespace {

// An open registry key, closed at scope end.
class Key {
 public:
  // A key that fails to open leaves key_ null, which operator bool reports.
  Key(HKEY parent, const std::string& path) {
    if (plat::RegOpenKeyExA(parent, path.c_str(), 0, plat::KEY_READ, &key_) !=
        plat::ERROR_SUCCESS)
      key_ = nullptr;
  }
  ~Key() {
    if (key_) plat::RegCloseKey(key_);
  }
  Key(const Key&) = delete;
  Key& operator=(const Key&) = delete;
  explicit operator bool() const { return key_ != nullptr; }
  HKEY get() const { return key_; }

  // Enumerates by index until a call fails, so any failure, not only running out of items, ends
  // the list; len comes back as the length used to build each name.
  std::vector<std::string> SubKeys() const {
    std::vector<std::string> out;
    for (uint32_t i = 0;; ++i) {
      char name[260];
      uint32_t len = sizeof name;
      if (plat::RegEnumKeyExA(key_, i, name, &len) != plat::ERROR_SUCCESS) break;
      out.emplace_back(name, len);
    }
    return out;
  }
  // Same index walk as SubKeys, over value names; type and data are not requested.
  std::vector<std::string> ValueNames() const {
    std::vector<std::string> out;
    for (uint32_t i = 0;; ++i) {
      char name[260];
      uint32_t len = sizeof name;
      if (plat::RegEnumValueA(key_, i, name, &len, nullptr, nullptr, nullptr) !=
          plat::ERROR_SUCCESS)
        break;
      out.emplace_back(name, len);
    }
    return out;
  }
  bool String(const char* name, std::string* value) const {
    return RegGetStringValue(key_, name, value);
  }
  // True only for a REG_DWORD of exactly four bytes; a string or binary value of that name counts
  // as missing.
  bool Dword(const char* name, DWORD* value) const {
    uint32_t type = 0, size = sizeof(DWORD);
    return plat::RegQueryValueExA(key_, name, nullptr, &type, value, &size) ==
               plat::ERROR_SUCCESS &&
           type == plat::REG_DWORD && size == sizeof(DWORD);
  }

 private:
  HKEY key_ = nullptr;
};

// Compares case-insensitively, e.g. "source filter" matches "Source Filter"; the unsigned char
// cast keeps tolower defined for bytes above 127.
bool sameName(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  return true;
}

// Strips spaces and tabs at both ends, e.g. " 4\t" gives "4"; all-blank input gives "".
std::string trim(const std::string& s) {
  size_t b = s.find_first_not_of(" \t");
  if (b == std::string::npos) return "";
  size_t e = s.find_last_not_of(" \t");
  return s.substr(b, e - b + 1);
}

// Needs exactly two digits per byte, high digit first: for "A1" with count 1 the byte goes 0, then
// 0x0A, then 0xA1. Any other character, or a length other than 2 * count, fails.
bool parseHexBytes(const std::string& text, size_t count, std::vector<uint8_t>* out) {
  if (text.size() != count * 2) return false;
  out->assign(count, 0);
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    int v = (c >= '0' && c <= '9')   ? c - '0'
            : (c >= 'a' && c <= 'f') ? c - 'a' + 10
            : (c >= 'A' && c <= 'F') ? c - 'A' + 10
                                     : -1;
    if (v < 0) return false;
    (*out)[i / 2] = static_cast<uint8_t>((*out)[i / 2] << 4 | v);
  }
  return true;
}

// The whole string must be consumed, so "12x" fails because strtoll stops at 'x'.
bool parseLong(const std::string& text, long long* value) {
  if (text.empty()) return false;
  char* end = nullptr;
  long long v = std::strtoll(text.c_str(), &end, 10);
  if (!end || *end != '\0') return false;
  *value = v;
  return true;
}

}  // namespace

// Splits at every comma, so "0,2,,1200" gives four parts with an empty mask; a trailing comma adds
// an empty fifth part, and the multiple-of-four check then rejects the pattern.
bool CheckBytesMatch(const std::string& pattern, const std::string& path) {
  std::vector<std::string> parts;
  size_t start = 0;
  for (;;) {
    size_t comma = pattern.find(',', start);
    parts.push_back(trim(pattern.substr(start, comma == std::string::npos ? std::string::npos
                                                                       : comma - start)));
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  // Groups are offset, count, mask, value; the loop stops at the first group that fails to parse,
  // reaches outside the file or differs, and ok carries that failure out.
  if (parts.empty() || parts.size() % 4 != 0) return false;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st;
  bool ok = fstat(fd, &st) == 0;
  for (size_t g = 0; ok && g < parts.size(); g += 4) {
    long long offset = 0, count = 0;
    std::vector<uint8_t> mask, value, data;
    ok = parseLong(parts[g], &offset) && parseLong(parts[g + 1], &count) && count > 0 &&
         count <= 4096;
    if (!ok) break;
    size_t n = static_cast<size_t>(count);
    ok = parseHexBytes(parts[g + 3], n, &value) &&
         (parts[g + 2].empty() ? (mask.assign(n, 0xFF), true)
                               : parseHexBytes(parts[g + 2], n, &mask));
    if (!ok) break;
    // A negative offset counts back from the end: in a 100-byte file, offset -4 with count 4 reads
    // bytes 96 to 99; the whole range must lie inside the file.
    long long at = offset < 0 ? st.st_size + offset : offset;
    if (at < 0 || at + count > st.st_size) {
      ok = false;
      break;
    }
    data.assign(n, 0);
    ok = ::pread(fd, data.data(), n, at) == static_cast<ssize_t>(n);
    // Only bits set in the mask are compared: mask FF00 with value 1200 requires the first byte to
    // be 0x12 and ignores the second.
    for (size_t i = 0; ok && i < n; ++i) ok = (data[i] & mask[i]) == (value[i] & mask[i]);
  }
  ::close(fd);
  return ok;
}

// The extension lookup wins when its key has all three values and each parses as a GUID; otherwise
// the check-bytes search runs.
bool FindSourceForFile(const std::string& path, SourceMatch* match) {
  size_t slash = path.find_last_of('/');
  size_t dot = path.find_last_of('.');
  // The dot counts only after the last slash, so "/a.b/file" has no extension; the key name keeps
  // the dot, e.g. ".avi".
  if (dot != std::string::npos && (slash == std::string::npos || dot > slash)) {
    Key ext(plat::HKEY_CLASSES_ROOT, "Media Type\\Extensions\\" + path.substr(dot));
    std::string source, major, sub;
    if (ext && ext.String("Source Filter", &source) && ext.String("Media Type", &major) &&
        ext.String("Subtype", &sub)) {
      SourceMatch m;
      if (ParseGuid(source, &m.source) && ParseGuid(major, &m.major) &&
          ParseGuid(sub, &m.subtype)) {
        *match = m;
        return true;
      }
    }
  }
  Key types(plat::HKEY_CLASSES_ROOT, "Media Type");
  if (!types) return false;
  // Walks every major and subtype pair; the first value whose pattern matches returns, so
  // enumeration order decides between several matching types.
  for (const std::string& majorName : types.SubKeys()) {
    GUID major;
    if (!ParseGuid(majorName, &major)) continue;  // "Extensions" and others
    Key majorKey(types.get(), majorName);
    if (!majorKey) continue;
    for (const std::string& subName : majorKey.SubKeys()) {
      GUID sub;
      if (!ParseGuid(subName, &sub)) continue;
      Key subKey(majorKey.get(), subName);
      std::string source;
      GUID sourceClsid;
      // A subtype key without a parsable "Source Filter" is skipped whole, even if its patterns
      // would match.
      if (!subKey || !subKey.String("Source Filter", &source) || !ParseGuid(source, &sourceClsid))
        continue;
      for (const std::string& valueName : subKey.ValueNames()) {
        // Every other value, whatever its name, is treated as a check-bytes pattern.
        if (sameName(valueName, "Source Filter")) continue;
        std::string pattern;
        if (!subKey.String(valueName.c_str(), &pattern)) continue;
        if (CheckBytesMatch(pattern, path)) {
          match->source = sourceClsid;
          match->major = major;
          match->subtype = sub;
          return true;
        }
      }
    }
  }
  return false;
}

// Candidates are the GUID-named subkeys of "Filter"; each needs under CLSID\{clsid} a Merit, an
// InprocServer32 default value (the module path), and Pins\<pin>\Types\{major}\{subtype}; the
// default name is optional.
bool FindFilterForInputType(REFGUID major, REFGUID subtype, FilterMatch* match) {
  Key filters(plat::HKEY_CLASSES_ROOT, "Filter");
  if (!filters) return false;
  bool found = false;
  for (const std::string& clsidName : filters.SubKeys()) {
    FilterMatch m;
    if (!ParseGuid(clsidName, &m.clsid)) continue;
    Key cls(plat::HKEY_CLASSES_ROOT, "CLSID\\" + clsidName);
    // A class with no Merit, or merit at or below MERIT_DO_NOT_USE, is never chosen.
    if (!cls || !cls.Dword("Merit", &m.merit) || m.merit <= MERIT_DO_NOT_USE) continue;
    Key server(cls.get(), "InprocServer32");
    if (!server || !server.String("", &m.modulePath) || m.modulePath.empty()) continue;
    cls.String("", &m.name);
    Key pins(cls.get(), "Pins");
    if (!pins) continue;
    bool accepts = false;
    for (const std::string& pinName : pins.SubKeys()) {
      Key pin(pins.get(), pinName);
      DWORD dir = 1;
      // Direction 0 marks an input pin; a pin without a readable Direction is skipped.
      if (!pin || !pin.Dword("Direction", &dir) || dir != 0) continue;
      Key pinTypes(pin.get(), "Types");
      if (!pinTypes) continue;
      for (const std::string& majorName : pinTypes.SubKeys()) {
        GUID mj;
        // GUID_NULL is a wildcard at either level, so a pin registered as GUID_NULL\GUID_NULL
        // accepts any type.
        if (!ParseGuid(majorName, &mj) || (mj != GUID_NULL && mj != major)) continue;
        Key majorKey(pinTypes.get(), majorName);
        for (const std::string& subName : majorKey.SubKeys()) {
          GUID sb;
          if (ParseGuid(subName, &sb) && (sb == GUID_NULL || sb == subtype)) accepts = true;
        }
      }
    }
    // Only strictly greater merit replaces the choice, so between equal merits the class
    // enumerated first stays.
    if (accepts && (!found || m.merit > match->merit)) {
      *match = m;
      found = true;
    }
  }
  return found;
}

// ---- Watchdog -----------------------------------------------------------------

Watchdog::Watchdog() : thread_([this] { Loop(); }) {}

// quit_ is set under the lock so Loop cannot miss it between its check and its wait; join returns
// once the thread has left Loop.
Watchdog::~Watchdog() {
  {
    std::lock_guard<std::mutex> lock(lock_);
    quit_ = true;
  }
  changed_.notify_all();
  thread_.join();
}

// There is one deadline, so a second Arm replaces the first, and the destruction of either Guard
// disarms.
Watchdog::Guard Watchdog::Arm(const char* what, int ms) {
  {
    std::lock_guard<std::mutex> lock(lock_);
    armed_ = true;
    what_ = what;
    deadline_ = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  }
  changed_.notify_all();
  return Guard(this);
}

void Watchdog::Disarm() {
  {
    std::lock_guard<std::mutex> lock(lock_);
    armed_ = false;
  }
  changed_.notify_all();
}

// The lock is held except inside the waits, so armed_, what_ and deadline_ are read together.
void Watchdog::Loop() {
  std::unique_lock<std::mutex> lock(lock_);
  while (!quit_) {
    if (!armed_) {
      changed_.wait(lock);
      continue;
    }
    // A timeout alone is not enough: Disarm or a new Arm may have raced with the wakeup, so the
    // state and the clock are checked again first.
    if (changed_.wait_until(lock, deadline_) == std::cv_status::timeout && armed_ && !quit_ &&
        std::chrono::steady_clock::now() >= deadline_) {
      std::fprintf(stderr, "\nDEADLOCK: graph call \"%s\" did not return in time\n", what_);
      std::fflush(stderr);
      // _Exit runs no destructors or atexit handlers, so nothing waits on the stuck call on the
      // way out.
      std::_Exit(3);
    }
  }
}

// ---- TestGraph ----------------------------------------------------------------

TestGraph::TestGraph(int timeoutMs) : timeoutMs_(timeoutMs) {
  // The sink's one reference from Create is the one filters_ holds; without a sink, filters added
  // later go at the end.
  sink_ = SinkFilter::Create();
  if (sink_) filters_.push_back(sink_);
}

TestGraph::~TestGraph() {
  if (!tornDown_) Teardown();
}

HRESULT TestGraph::AddSource(const std::string& path, const AM_MEDIA_TYPE* mt) {
  if (source_) return VFW_E_ALREADY_CONNECTED;
  FileSourceFilter* s = FileSourceFilter::Create();
  if (!s) return E_OUTOFMEMORY;
  HRESULT hr = s->Load(path, mt);
  if (FAILED(hr)) {
    // On a failed Load the new source is released, so the graph is unchanged.
    s->Release();
    return hr;
  }
  source_ = s;
  // The source goes first so that ConnectChain starts from it.
  filters_.insert(filters_.begin(), s);
  return S_OK;
}

void TestGraph::AddFilter(IBaseFilter* filter) {
  filter->AddRef();
  // Inserting before the sink keeps it last: with [source, sink] the new filter lands at index 1.
  filters_.insert(filters_.end() - (sink_ ? 1 : 0), filter);
}

// Modules are shared by exact path string, so one file named by two different paths gets two
// entries in modules_.
HRESULT TestGraph::AddModuleFilter(const std::string& modulePath, REFCLSID clsid,
                                   IBaseFilter** filter) {
  FilterModule* module = nullptr;
  for (auto& m : modules_)
    if (m->Path() == modulePath) module = m.get();
  if (!module) {
    std::string error;
    auto loaded = FilterModule::Load(modulePath, &error);
    if (!loaded) {
      std::fprintf(stderr, "cannot load %s: %s\n", modulePath.c_str(), error.c_str());
      return E_FAIL;
    }
    module = loaded.get();
    modules_.push_back(std::move(loaded));
  }
  IBaseFilter* f = nullptr;
  HRESULT hr = module->CreateFilter(clsid, &f);
  if (FAILED(hr)) return hr;
  filters_.insert(filters_.end() - (sink_ ? 1 : 0), f);  // the graph keeps this reference
  if (filter) {
    f->AddRef();
    *filter = f;
  }
  return S_OK;
}

// Steps stop at the first failure; a source added before a later failure stays in the graph until
// Teardown releases it.
HRESULT TestGraph::RenderFile(const std::string& path) {
  SourceMatch source;
  if (!FindSourceForFile(path, &source)) return VFW_E_NOT_FOUND;
  if (source.source != CLSID_AsyncReader) return VFW_E_NOT_FOUND;  // the only source here
  CMediaType mt(&source.major);
  mt.SetSubtype(&source.subtype);
  HRESULT hr = AddSource(path, &mt);
  if (FAILED(hr)) return hr;
  FilterMatch filter;
  if (!FindFilterForInputType(source.major, source.subtype, &filter)) return VFW_E_NOT_FOUND;
  hr = AddModuleFilter(filter.modulePath, filter.clsid);
  if (FAILED(hr)) return hr;
  return ConnectChain();
}

// Each pin from Next arrives referenced; all but the returned one are released, and the enumerator
// is released in every case.
IPin* TestGraph::FindPin(IBaseFilter* filter, PIN_DIRECTION dir) {
  IEnumPins* pins = nullptr;
  if (FAILED(filter->EnumPins(&pins)) || !pins) return nullptr;
  IPin* found = nullptr;
  for (;;) {
    IPin* pin = nullptr;
    ULONG got = 0;
    if (pins->Next(1, &pin, &got) != S_OK || got != 1) break;
    PIN_DIRECTION d;
    if (SUCCEEDED(pin->QueryDirection(&d)) && d == dir) {
      found = pin;
      break;
    }
    pin->Release();
  }
  pins->Release();
  return found;
}

// On success both pins gain a reference and the pair is recorded, so DisconnectAll also undoes
// connections a test makes directly.
HRESULT TestGraph::Connect(IPin* out, IPin* in, const AM_MEDIA_TYPE* mt) {
  auto guard = watchdog_.Arm("Connect", timeoutMs_);
  HRESULT hr = out->Connect(in, mt);
  if (SUCCEEDED(hr)) {
    out->AddRef();
    in->AddRef();
    connections_.emplace_back(out, in);
  }
  return hr;
}

// With [source, A, sink] this connects source to A, then A to sink; a filter lacking the needed
// pin gives VFW_E_NOT_FOUND, and connections made before a failure stay recorded.
HRESULT TestGraph::ConnectChain() {
  for (size_t i = 0; i + 1 < filters_.size(); ++i) {
    IPin* out = FindPin(filters_[i], PINDIR_OUTPUT);
    IPin* in = FindPin(filters_[i + 1], PINDIR_INPUT);
    HRESULT hr = (out && in) ? Connect(out, in) : VFW_E_NOT_FOUND;
    if (out) out->Release();
    if (in) in->Release();
    if (FAILED(hr)) return hr;
  }
  return S_OK;
}

// Newest first, Disconnect is called on both pins of each pair; the first failure is returned, but
// every pair is still disconnected and released.
HRESULT TestGraph::DisconnectAll() {
  auto guard = watchdog_.Arm("Disconnect", timeoutMs_);
  HRESULT result = S_OK;
  while (!connections_.empty()) {
    auto [out, in] = connections_.back();
    connections_.pop_back();
    HRESULT a = out->Disconnect();
    HRESULT b = in->Disconnect();
    if (FAILED(a) && SUCCEEDED(result)) result = a;
    if (FAILED(b) && SUCCEEDED(result)) result = b;
    out->Release();
    in->Release();
  }
  return result;
}

HRESULT TestGraph::Run() {
  auto guard = watchdog_.Arm("Run", timeoutMs_);
  HRESULT result = S_OK;
  // From rbegin the sink is visited first and the source last; every filter is asked even after a
  // failure, and the first failure is returned.
  for (auto it = filters_.rbegin(); it != filters_.rend(); ++it) {
    HRESULT hr = (*it)->Run(0);
    if (FAILED(hr) && SUCCEEDED(result)) result = hr;
  }
  return result;
}

HRESULT TestGraph::Pause() {
  auto guard = watchdog_.Arm("Pause", timeoutMs_);
  HRESULT result = S_OK;
  // Same order and error handling as Run.
  for (auto it = filters_.rbegin(); it != filters_.rend(); ++it) {
    HRESULT hr = (*it)->Pause();
    if (FAILED(hr) && SUCCEEDED(result)) result = hr;
  }
  return result;
}

HRESULT TestGraph::Stop() {
  auto guard = watchdog_.Arm("Stop", timeoutMs_);
  HRESULT result = S_OK;
  // Same order and error handling as Run.
  for (auto it = filters_.rbegin(); it != filters_.rend(); ++it) {
    HRESULT hr = (*it)->Stop();
    if (FAILED(hr) && SUCCEEDED(result)) result = hr;
  }
  return result;
}

// The pin feeding the sink's input is asked for IMediaSeeking; ConnectedTo's reference is dropped
// here and the caller owns the returned one.
IMediaSeeking* TestGraph::Seeking() {
  if (!sink_) return nullptr;
  IPin* upstream = nullptr;
  if (FAILED(sink_->InputPin()->ConnectedTo(&upstream)) || !upstream) return nullptr;
  IMediaSeeking* seeking = nullptr;
  if (FAILED(upstream->QueryInterface(IID_IMediaSeeking, reinterpret_cast<void**>(&seeking))))
    seeking = nullptr;
  upstream->Release();
  return seeking;
}

HRESULT TestGraph::SetPositions(LONGLONG* current, DWORD currentFlags, LONGLONG* stop,
                                DWORD stopFlags) {
  // Seeking() runs before arming, so the watchdog times only the seeking call itself.
  IMediaSeeking* seeking = Seeking();
  if (!seeking) return E_NOINTERFACE;
  HRESULT hr;
  {
    auto guard = watchdog_.Arm("SetPositions", timeoutMs_);
    hr = seeking->SetPositions(current, currentFlags, stop, stopFlags);
  }
  seeking->Release();
  return hr;
}

HRESULT TestGraph::GetPositions(LONGLONG* current, LONGLONG* stop) {
  IMediaSeeking* seeking = Seeking();
  // E_NOINTERFACE when the sink is unconnected or the pin feeding it does not seek.
  if (!seeking) return E_NOINTERFACE;
  HRESULT hr;
  {
    auto guard = watchdog_.Arm("GetPositions", timeoutMs_);
    hr = seeking->GetPositions(current, stop);
  }
  seeking->Release();
  return hr;
}

// Filters are told apart by pointer from the sink and source members, keeping filters_ order.
std::vector<IBaseFilter*> TestGraph::MiddleFilters() {
  std::vector<IBaseFilter*> out;
  for (IBaseFilter* f : filters_)
    if (f != sink_ && f != source_) out.push_back(f);
  return out;
}

// tornDown_ is set first so the destructor and repeated calls return at once; filters are stopped
// before their pins are disconnected.
bool TestGraph::Teardown() {
  if (tornDown_) return true;
  tornDown_ = true;
  Stop();
  DisconnectAll();
  {
    auto guard = watchdog_.Arm("Release filters", timeoutMs_);
    // This drops the graph's references to the sink and source too, which is why those pointers
    // are nulled below.
    for (IBaseFilter* f : filters_) f->Release();
  }
  filters_.clear();
  sink_ = nullptr;
  source_ = nullptr;
  bool unloadable = true;
  // CanUnloadNow is called before the &&, so every module is asked even after one refuses;
  // clearing modules_ then closes only those whose destructor check agrees.
  for (auto& m : modules_) unloadable = m->CanUnloadNow() == S_OK && unloadable;
  modules_.clear();
  return unloadable;
}

}  // namespace graph
