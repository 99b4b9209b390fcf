/*
 * Wraps one media player handle made through the exported C calls and routes its state, video,
 * audio and last-pts callbacks into a PlayerRecorder that the tests then query. Create must
 * succeed before Stop or State touch the handle. Stop bounds MediaPlayer_Stop with a timer on
 * another thread and retires the recorder only after the stop has returned. The frame, state and
 * pts readers copy the recorder's records into plain values.
 */
#include "demux_harness.h"

#include <chrono>
#include <future>
#include <thread>

#include "QorReceiver/media_player.h"
#include "qortest/wait.h"

namespace demuxtest {

Host::Host() = default;

Host::Host(const qortest::PlayerRecorder::Options& options) : m_recorder(options) {}

Host::~Host() { Stop(); }

bool Host::Create(const std::string& url, int timeoutMs) {
  void* player = nullptr;
  // The recorder is passed as the user pointer for both the state callback and the media
  // callbacks, so every callback lands on the same object.
  int r = MediaPlayer_Create(&player, url.c_str(), timeoutMs, qortest::PlayerRecorder::OnState, &m_recorder,
                             qortest::PlayerRecorder::OnVideo, qortest::PlayerRecorder::OnAudio,
                             qortest::PlayerRecorder::OnLastPts, nullptr, nullptr, &m_recorder, 0, 7, 0, 0);
  // On failure m_player stays null, so Stop returns true at once and State reports -100.
  if (r != 0 || !player) return false;
  m_player = player;
  return true;
}

bool Host::Stop(int seconds) {
  if (!m_player) return true;
  void* player = m_player;
  // The handle is cleared first, so a second Stop or the destructor finds nothing to stop.
  m_player = nullptr;
  auto done = std::async(std::launch::async, [player] { return MediaPlayer_Stop(player); });
  if (done.wait_for(std::chrono::seconds(seconds)) != std::future_status::ready) {
    // Leave the future's thread behind rather than block the test forever.
    new auto(std::move(done));
    return false;
  }
  const int r = done.get();
  // From here on a host may free what it gave as the user pointer.
  m_recorder.Retire();
  return r == 0;
}

int Host::State() {
  // -100 stays when there is no player or the call leaves state unwritten.
  int state = -100;
  if (m_player) MediaPlayer_GetCurrentState(m_player, &state);
  return state;
}

namespace {

ShownFrame Shown(const qortest::RecordedPicture& picture) {
  // Only the low 32 bits of the pts are kept, read as unsigned: a pts of -1 becomes 4294967295.
  return {static_cast<int64_t>(static_cast<uint32_t>(picture.pts)), picture.atUs, picture.width, picture.height};
}

std::vector<ShownFrame> Shown(const std::vector<qortest::RecordedPicture>& pictures) {
  std::vector<ShownFrame> frames;
  for (const qortest::RecordedPicture& picture : pictures) frames.push_back(Shown(picture));
  return frames;
}

}  // namespace

size_t Host::FrameCount() { return m_recorder.PictureCount(); }

std::vector<ShownFrame> Host::Frames() { return Shown(m_recorder.Pictures()); }

std::vector<ShownFrame> Host::FramesFrom(size_t index) { return Shown(m_recorder.Pictures(index)); }

std::vector<std::pair<int, int>> Host::StateEvents() {
  std::vector<std::pair<int, int>> events;
  for (const qortest::RecordedState& s : m_recorder.States()) events.emplace_back(s.state, s.code);
  return events;
}

std::vector<int> Host::LastPts() {
  std::vector<int> pts;
  for (const qortest::RecordedLastPts& p : m_recorder.LastPts()) pts.push_back(p.pts);
  return pts;
}

int Host::CodeCount(int code) { return m_recorder.CodeCount(code); }

bool Host::WaitFrames(size_t count, int timeoutMs) {
  return m_recorder.WaitPictures(count, std::chrono::milliseconds(timeoutMs));
}

bool Host::WaitCode(int code, int timeoutMs) { return m_recorder.WaitCode(code, std::chrono::milliseconds(timeoutMs)); }

bool Host::WaitQuiet(int quietMs, int timeoutMs) {
  return m_recorder.WaitQuiet(std::chrono::milliseconds(quietMs), std::chrono::milliseconds(timeoutMs));
}

}  // namespace demuxtest
