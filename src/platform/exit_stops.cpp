#include "platform/exit_stops.h"

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <utility>
#include <vector>

namespace plat {

namespace {

std::mutex g_mutex;
std::vector<std::pair<void*, void (*)(void*)>> g_stops;  // oldest first
std::once_flag g_handlerOnce;

void RunStops() {
  std::lock_guard<std::mutex> lock(g_mutex);
  for (auto it = g_stops.rbegin(); it != g_stops.rend(); ++it) it->second(it->first);
}

}  // namespace

void StopAtExit(void* key, void (*stop)(void*)) {
  std::call_once(g_handlerOnce, [] { std::atexit(RunStops); });
  std::lock_guard<std::mutex> lock(g_mutex);
  g_stops.emplace_back(key, stop);
}

void NoStopAtExit(void* key) {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_stops.erase(std::remove_if(g_stops.begin(), g_stops.end(), [key](const auto& s) { return s.first == key; }),
                g_stops.end());
}

}  // namespace plat
