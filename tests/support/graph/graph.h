// A small filter graph for tests: it finds the source and the filter for a
// file through the registry (as a graph builder does), loads filter modules
// with dlopen, connects source, filter and a recording sink, and runs,
// pauses, stops and seeks them. Every graph call runs under a watchdog, so
// a deadlock ends the test program with a message instead of hanging.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/graph/file_source.h"
#include "support/graph/module.h"
#include "support/graph/sink.h"

namespace graph {

// ---- Registry lookups ---------------------------------------------------------

struct SourceMatch {
  CLSID source = GUID_NULL;
  GUID major = GUID_NULL;
  GUID subtype = GUID_NULL;
};

// The source filter and stream type for a file: first the extension key
// HKEY_CLASSES_ROOT "Media Type\Extensions\<.ext>" ("Source Filter", "Media
// Type", "Subtype"), else the check bytes of the media types registered
// under "Media Type\{major}\{subtype}" (every value but "Source Filter").
bool FindSourceForFile(const std::string& path, SourceMatch* match);

// Does the file match one check-bytes value ("offset,count,mask,value",
// repeated; all groups must match; an empty mask compares every bit; a
// negative offset counts from the end)?
bool CheckBytesMatch(const std::string& pattern, const std::string& path);

struct FilterMatch {
  CLSID clsid = GUID_NULL;
  std::string name;
  std::string modulePath;  // "InprocServer32" of the class
  DWORD merit = 0;
};

// The registered filter of highest merit (above MERIT_DO_NOT_USE) with an
// input pin for the type (GUID_NULL in the registration matches anything).
bool FindFilterForInputType(REFGUID major, REFGUID subtype, FilterMatch* match);

// ---- Watchdog -----------------------------------------------------------------

class Watchdog {
 public:
  Watchdog();
  ~Watchdog();
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;

  // While the returned guard lives, `what` must finish within `ms`;
  // otherwise the process prints a message and exits with status 3.
  class Guard {
   public:
    explicit Guard(Watchdog* dog) : dog_(dog) {}
    ~Guard() { dog_->Disarm(); }
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;

   private:
    Watchdog* dog_;
  };
  [[nodiscard]] Guard Arm(const char* what, int ms);

 private:
  void Disarm();
  void Loop();
  std::mutex lock_;
  std::condition_variable changed_;
  bool armed_ = false;
  bool quit_ = false;
  const char* what_ = "";
  std::chrono::steady_clock::time_point deadline_;
  std::thread thread_;
};

// ---- The graph ----------------------------------------------------------------

class TestGraph {
 public:
  // `timeoutMs` bounds every graph call and is the default for waits.
  explicit TestGraph(int timeoutMs = 10000);
  ~TestGraph();  // Teardown() when not yet done
  TestGraph(const TestGraph&) = delete;
  TestGraph& operator=(const TestGraph&) = delete;

  // Builds source -> filter -> sink for the file through the registry.
  HRESULT RenderFile(const std::string& path);

  // Manual building.
  HRESULT AddSource(const std::string& path, const AM_MEDIA_TYPE* mt);
  // Loads (or reuses) the module and adds a filter of class `clsid`
  // between the source and the sink. `filter` receives an extra reference.
  HRESULT AddModuleFilter(const std::string& modulePath, REFCLSID clsid,
                          IBaseFilter** filter = nullptr);
  // Adds a filter made by the caller (the graph takes its own reference).
  void AddFilter(IBaseFilter* filter);
  HRESULT Connect(IPin* out, IPin* in, const AM_MEDIA_TYPE* mt = nullptr);
  // Connects source, filters and sink in a chain: each filter's first
  // output pin to the next one's first input pin.
  HRESULT ConnectChain();
  HRESULT DisconnectAll();

  // State changes, downstream filters first (as a graph manager does).
  HRESULT Run();
  HRESULT Pause();
  HRESULT Stop();

  // The IMediaSeeking of the pin that feeds the sink (referenced), or null.
  IMediaSeeking* Seeking();
  HRESULT SetPositions(LONGLONG* current, DWORD currentFlags, LONGLONG* stop, DWORD stopFlags);
  HRESULT GetPositions(LONGLONG* current, LONGLONG* stop);

  // Stops, disconnects and releases every filter, then unloads the modules;
  // true when every module said it could be unloaded.
  bool Teardown();

  SinkFilter* Sink() { return sink_; }
  FileSourceFilter* Source() { return source_; }
  // The filters between source and sink, upstream first (not referenced).
  std::vector<IBaseFilter*> MiddleFilters();
  FilterModule* Module(size_t i) { return i < modules_.size() ? modules_[i].get() : nullptr; }
  int TimeoutMs() const { return timeoutMs_; }
  Watchdog& Dog() { return watchdog_; }

  // The first pin of `filter` in direction `dir` (referenced), or null.
  static IPin* FindPin(IBaseFilter* filter, PIN_DIRECTION dir);

 private:
  int timeoutMs_;
  Watchdog watchdog_;
  SinkFilter* sink_ = nullptr;            // also in filters_
  FileSourceFilter* source_ = nullptr;    // also in filters_
  std::vector<IBaseFilter*> filters_;     // referenced, upstream first
  std::vector<std::pair<IPin*, IPin*>> connections_;  // referenced
  std::vector<std::unique_ptr<FilterModule>> modules_;
  bool tornDown_ = false;
};

}  // namespace graph
