// Shared set-up of the filter module's graph tests: a private registry, the
// module registered through its own export, and playback of .kest bytes
// through the test graph.
#pragma once

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/dshow/factory.h"
#include "platform/registry.h"
#include "support/graph/graph.h"
#include "support/graph/module_fixture.h"
#include "support/scratch_dir.h"

namespace kestfilter::test {

inline const char* kModulePath = KEST_FILTER_PATH;

using graph::Samples;

inline size_t CountKind(const std::vector<graph::SinkEvent>& events, graph::SinkEvent::Kind kind) {
  size_t n = 0;
  for (const graph::SinkEvent& e : events) n += e.kind == kind;
  return n;
}

class FilterGraphTest : public graph::ModuleTest {
 protected:
  FilterGraphTest() : graph::ModuleTest(kModulePath) {}

  // Plays a whole file from the start to its end of stream; the events the
  // sink logged.
  std::vector<graph::SinkEvent> PlayFile(const std::string& path) {
    graph::TestGraph g;
    EXPECT_EQ(g.RenderFile(path), S_OK);
    EXPECT_EQ(g.Run(), S_OK);
    EXPECT_TRUE(g.Sink()->WaitForEvent(graph::SinkEvent::EndOfStream, 1, g.TimeoutMs()));
    EXPECT_EQ(g.Stop(), S_OK);
    std::vector<graph::SinkEvent> events = g.Sink()->Events();
    EXPECT_TRUE(g.Teardown());
    return events;
  }
  std::vector<uint8_t> PlayBytes(const std::vector<uint8_t>& kest) {
    const std::string p = WriteFile("play" + std::to_string(++played_) + ".kest", kest);
    std::vector<uint8_t> bytes;
    for (const graph::SinkEvent& e : Samples(PlayFile(p))) bytes.insert(bytes.end(), e.bytes.begin(), e.bytes.end());
    return bytes;
  }

  int played_ = 0;
};

}  // namespace kestfilter::test
