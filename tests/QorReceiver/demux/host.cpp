#include "demux_harness.h"

#include <chrono>
#include <future>
#include <thread>

#include "QorReceiver/media_player.h"
#include "qortest/wait.h"

namespace demuxtest {

Host::Host() = default;

Host::~Host() { Stop(); }

bool Host::Create(const std::string& url, int timeoutMs) {
  void* player = nullptr;
  int r = MediaPlayer_Create(&player, url.c_str(), timeoutMs, &Host::OnState, this, &Host::OnVideo, &Host::OnAudio,
                             &Host::OnLastPts, nullptr, nullptr, this, 0, 7, 0, 0);
  if (r != 0 || !player) return false;
  m_player = player;
  return true;
}

bool Host::Stop(int seconds) {
  if (!m_player) return true;
  void* player = m_player;
  m_player = nullptr;
  auto done = std::async(std::launch::async, [player] { return MediaPlayer_Stop(player); });
  if (done.wait_for(std::chrono::seconds(seconds)) != std::future_status::ready) {
    // Leave the future's thread behind rather than block the test forever.
    new auto(std::move(done));
    return false;
  }
  return done.get() == 0;
}

int Host::State() {
  int state = -100;
  if (m_player) MediaPlayer_GetCurrentState(m_player, &state);
  return state;
}

void Host::OnState(void* user, int, int state, int code) {
  auto* self = static_cast<Host*>(user);
  std::lock_guard<std::mutex> guard(self->m_lock);
  self->m_states.emplace_back(state, code);
}

void Host::OnVideo(void* user, int, uint8_t*, int, int width, int height, int pts, int) {
  auto* self = static_cast<Host*>(user);
  ShownFrame frame{static_cast<int64_t>(static_cast<uint32_t>(pts)), MonotonicUs(), width, height};
  std::lock_guard<std::mutex> guard(self->m_lock);
  self->m_frames.push_back(frame);
}

void Host::OnAudio(void* user, int, uint8_t*, int size, int, int) {
  static_cast<Host*>(user)->m_audioBytes += size;
}

void Host::OnLastPts(void* user, int, int pts, int) {
  auto* self = static_cast<Host*>(user);
  std::lock_guard<std::mutex> guard(self->m_lock);
  self->m_lastPts.push_back(pts);
}

size_t Host::FrameCount() {
  std::lock_guard<std::mutex> guard(m_lock);
  return m_frames.size();
}

std::vector<ShownFrame> Host::Frames() {
  std::lock_guard<std::mutex> guard(m_lock);
  return m_frames;
}

std::vector<ShownFrame> Host::FramesFrom(size_t index) {
  std::lock_guard<std::mutex> guard(m_lock);
  if (index >= m_frames.size()) return {};
  return std::vector<ShownFrame>(m_frames.begin() + static_cast<long>(index), m_frames.end());
}

std::vector<std::pair<int, int>> Host::StateEvents() {
  std::lock_guard<std::mutex> guard(m_lock);
  return m_states;
}

std::vector<int> Host::LastPts() {
  std::lock_guard<std::mutex> guard(m_lock);
  return m_lastPts;
}

int Host::CodeCount(int code) {
  std::lock_guard<std::mutex> guard(m_lock);
  int n = 0;
  for (const auto& event : m_states) n += event.second == code;
  return n;
}

bool Host::WaitFrames(size_t count, int timeoutMs) {
  return qortest::WaitUntil([&] { return FrameCount() >= count; }, std::chrono::milliseconds(timeoutMs));
}

bool Host::WaitCode(int code, int timeoutMs) {
  return qortest::WaitUntil([&] { return CodeCount(code) > 0; }, std::chrono::milliseconds(timeoutMs));
}

bool Host::WaitQuiet(int quietMs, int timeoutMs) {
  return qortest::WaitUntil(
      [&] {
        int64_t last = 0;
        {
          std::lock_guard<std::mutex> guard(m_lock);
          if (!m_frames.empty()) last = m_frames.back().wallUs;
        }
        return MonotonicUs() - last >= static_cast<int64_t>(quietMs) * 1000;
      },
      std::chrono::milliseconds(timeoutMs), std::chrono::milliseconds(10));
}

}  // namespace demuxtest
