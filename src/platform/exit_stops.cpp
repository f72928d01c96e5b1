/*
 * Keeps one process-wide list of key and callback pairs that an exit handler runs newest first,
 * all under a single mutex. NoStopAtExit drops every entry with the given key.
 */
#include "platform/exit_stops.h"

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <utility>
#include <vector>

namespace plat {

namespace {

using Stops = std::vector<std::pair<void*, void (*)(void*)>>;

std::mutex g_mutex;
std::once_flag g_handlerOnce;

// Oldest first. Never destroyed: objects that withdraw themselves may go
// after the process's static objects.
Stops& TheStops() {
  static Stops* stops = new Stops();
  return *stops;
}

void RunStops() {
  std::lock_guard<std::mutex> lock(g_mutex);
  Stops& stops = TheStops();
  // Walking in reverse makes later registrations stop first: A then B runs B's stop before A's.
  for (auto it = stops.rbegin(); it != stops.rend(); ++it) it->second(it->first);
}

}  // namespace

void StopAtExit(void* key, void (*stop)(void*)) {
  // The exit handler is registered on the first StopAtExit only.
  std::call_once(g_handlerOnce, [] { std::atexit(RunStops); });
  std::lock_guard<std::mutex> lock(g_mutex);
  TheStops().emplace_back(key, stop);
}

void NoStopAtExit(void* key) {
  std::lock_guard<std::mutex> lock(g_mutex);
  Stops& stops = TheStops();
  // Every entry with this key goes, duplicates included.
  stops.erase(std::remove_if(stops.begin(), stops.end(), [key](const auto& s) { return s.first == key; }), stops.end());
}

}  // namespace plat
