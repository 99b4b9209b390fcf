// The receiver's video decoders, one entry per sub-stream index: a fixed
// array of four atomic pointers and an atomic entry count, so that the render
// thread, the host's audio and script threads can look entries up while the
// read thread fills them, without a lock and without a container that moves.
//
// The read thread sizes the list once and then stores each decoder into its
// entry once it is fully built; entries are never removed before the
// receiver's teardown, which runs after the read thread has ended and while
// no export uses the receiver.
#pragma once
#include <array>
#include <atomic>
#include <memory>

#include "decoder/decode_video_base.h"

// Sub-streams a receiver decodes at most (the pacing clocks have 4 entries).
constexpr int kMaxSubStreams = 4;

class VideoDecoderSlots {
 public:
  VideoDecoderSlots() = default;
  ~VideoDecoderSlots() { clear(); }
  VideoDecoderSlots(const VideoDecoderSlots&) = delete;
  VideoDecoderSlots& operator=(const VideoDecoderSlots&) = delete;

  // Number of entries; 0 until the list is sized.
  int size() const { return m_count.load(std::memory_order_acquire); }
  bool empty() const { return size() == 0; }
  // The decoder of entry i; null for an entry without one or an index outside.
  DecodeVideoBase* at(int i) const {
    if (i < 0 || i >= size()) return nullptr;
    return m_entries[static_cast<size_t>(i)].load(std::memory_order_acquire);
  }

  // Read thread: gives the list min(n, kMaxSubStreams) empty entries. False
  // when it already has entries or n is below 1.
  bool resize(int n) {
    if (n < 1 || !empty()) return false;
    m_count.store(n < kMaxSubStreams ? n : kMaxSubStreams, std::memory_order_release);
    return true;
  }
  // Read thread: entry i takes over a fully built decoder. False (and the
  // decoder is destroyed) when i is outside the list or the entry is taken.
  bool publish(int i, std::unique_ptr<DecodeVideoBase> decoder) {
    if (i < 0 || i >= size() || !decoder) return false;
    DecodeVideoBase* expected = nullptr;
    if (!m_entries[static_cast<size_t>(i)].compare_exchange_strong(expected, decoder.get(),
                                                                    std::memory_order_acq_rel)) {
      return false;
    }
    decoder.release();
    return true;
  }
  // Teardown: destroys the decoders in index order and empties the list.
  void clear() {
    for (auto& entry : m_entries) delete entry.exchange(nullptr, std::memory_order_acq_rel);
    m_count.store(0, std::memory_order_release);
  }

 private:
  std::array<std::atomic<DecodeVideoBase*>, kMaxSubStreams> m_entries{};
  std::atomic<int> m_count{0};
};
