// Shared pieces of the plug-in's tests: generated sub-streams, an item
// collector for reader tests, and the plug-in library's path.
#pragma once
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "engine_host.h"
#include "media_source.h"
#include "platform/dynamic_library.h"
#include "qortest/env.h"
#include "qortest/fixtures.h"
#include "stream/nalu_info.h"

namespace twtest {

// An item as a reader handed it over, copied out of its batch.
struct Item {
  int32_t type;
  int32_t frameIndex;
  bool key;
  int64_t pts;
  uint8_t codec;
  std::vector<uint8_t> data;
  int64_t unitPts;  // the time the handler was called with
};

// Collects every item of every batch; thread-safe reads.
class Collector {
 public:
  NaluBatchHandler Handler() {
    return [this](int64_t pts, NaluBatch& batch) {
      std::lock_guard<std::mutex> lock(m_lock);
      ++m_batches;
      for (const NaluPtr& item : batch) {
        if (item) m_items.push_back({item->type, item->frameIndex, item->isKeyFrame, item->pts, item->codecId,
                                     item->data, pts});
      }
    };
  }
  std::vector<Item> Items() const {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_items;
  }
  int Batches() const {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_batches;
  }
  size_t CountOfType(int32_t type) const {
    std::lock_guard<std::mutex> lock(m_lock);
    size_t n = 0;
    for (const Item& item : m_items) n += item.type == type;
    return n;
  }
  void Clear() {
    std::lock_guard<std::mutex> lock(m_lock);
    m_items.clear();
    m_batches = 0;
  }

 private:
  mutable std::mutex m_lock;  // guards m_items, m_batches
  std::vector<Item> m_items;
  int m_batches = 0;
};

// An HEVC sub-stream made by ffmpeg (cached in the fixture folder).
inline std::string HevcFixture(int pattern, int width, int height, int frames, int keyInterval, int fps = 30) {
  const std::string name = "tw_hevc_p" + std::to_string(pattern) + "_" + std::to_string(width) + "x" +
                           std::to_string(height) + "_f" + std::to_string(frames) + "_k" +
                           std::to_string(keyInterval) + "_r" + std::to_string(fps) + ".hevc";
  return qortest::MediaFixture(name, tidewire_pub::HevcFixtureArgs(pattern, width, height, fps, frames, keyInterval));
}

inline std::vector<tidewire_pub::HevcStream> SubStreams(int count, int width, int height, int frames, int keyInterval) {
  std::vector<tidewire_pub::HevcStream> streams;
  for (int i = 0; i < count; ++i) {
    tidewire_pub::HevcStream s;
    if (!tidewire_pub::LoadHevcFile(HevcFixture(i, width, height, frames, keyInterval), &s)) return {};
    streams.push_back(std::move(s));
  }
  return streams;
}

inline std::string AacFixture(double seconds = 5) {
  return qortest::MediaFixture("tw_sine_" + std::to_string(static_cast<int>(seconds)) + "s.aac",
                               tidewire_pub::AacFixtureArgs(seconds));
}

inline std::string PluginPath() { return qortest::LibDir() + "/" + qor_platform::DynamicLibraryFileName("Tidewire"); }

// Milliseconds between the log lines holding `from` and `to` (the last of
// each), from the logger's own time stamps "[YYYY-MM-DD HH:MM:SS.mmm]", so
// that how fast a test polls the file does not count; -1 when one is missing.
inline long long LogMsBetween(const std::string& text, const std::string& from, const std::string& to) {
  auto stamp = [&text](const std::string& marker) -> long long {
    const size_t at = text.rfind(marker);
    if (at == std::string::npos) return -1;
    const size_t line = text.rfind('\n', at);
    const size_t begin = line == std::string::npos ? 0 : line + 1;
    int h = 0, m = 0, sec = 0, ms = 0;
    if (std::sscanf(text.c_str() + begin, "[%*d-%*d-%*d %d:%d:%d.%d]", &h, &m, &sec, &ms) != 4) return -1;
    return ((h * 60LL + m) * 60 + sec) * 1000 + ms;
  };
  const long long a = stamp(from), b = stamp(to);
  if (a < 0 || b < 0) return -1;
  return b >= a ? b - a : b + 24LL * 3600 * 1000 - a;  // across midnight
}

// Init on the host's script thread with every callback of the recorder and
// the reserved arguments set to values the plug-in must ignore.
inline int InitWithRecorder(tidewire_host::EngineHost& host, const std::string& url) {
  using tidewire_host::HostCallbacks;
  return host.Script([&] {
    return host.Exports().Init(url.c_str(), 7, true, HostCallbacks::StreamInfo(), HostCallbacks::Texture(),
                               HostCallbacks::AudioConfig(), HostCallbacks::Watermark(),
                               HostCallbacks::StitchDistance(), HostCallbacks::Pause(), reinterpret_cast<void*>(0x1234));
  });
}

// GetState on the host's script thread: (state, error).
inline std::pair<int, int> StateOf(tidewire_host::EngineHost& host) {
  return host.Script([&] {
    int state = -99, error = -99;
    host.Exports().GetState(&state, &error);
    return std::make_pair(state, error);
  });
}

}  // namespace twtest
