// QorTextureOutput: the texture road of a player, the renderer and the host
// texture it draws into.
//
// m_updateImageLock guards m_videoRender, m_videoTexture, m_videoRendererType
// and m_videoRenderInitDone. It is held by the host's update call for its
// whole duration (binding the renderer, drawing the due frame, giving the
// frame back), by the texture call while it swaps the renderer, and by Close
// while it frees the renderer, the video decoder and the frames, so that no
// renderer or frame is freed under a running Draw. Inside it the stream
// records' lock and the frame pool's locks are taken. Threads: the host's
// graphics thread (texture and update calls) and the receive thread (Close).
//
// m_firstFrameReportDue: set by the file player's RenderVideoFrame when the
// first-frame report is due (update call, under the lock); the update call
// takes it and reports once it has released the lock, so that a host may
// stop the player from that callback.
#pragma once
#include <atomic>

#include "core/component_interfaces.h"
#include "core/lock_order.h"
#include "core/qor_records.h"

class QorTextureOutput {
 public:
  QorTextureOutput() = default;
  ~QorTextureOutput();  // closes a renderer still installed
  QorTextureOutput(const QorTextureOutput&) = delete;
  QorTextureOutput& operator=(const QorTextureOutput&) = delete;

  QorRecursiveMutex& Lock() { return m_updateImageLock; }

  // The caller holds the lock for these.
  // Closes and frees the installed renderer and records `render` (or none)
  // with the texture and renderer code it was made for, not yet initialised.
  void Install(IQorVideoRender* render, void* texture, int rendererType);
  IQorVideoRender* Render() const { return m_videoRender; }
  // A renderer is installed and waits for its Init.
  bool NeedsInit() const { return m_videoRender && !m_videoRenderInitDone; }
  // Initialises the installed renderer for a picture of width x height (once
  // per texture, whatever Init answers): 0 when there is nothing to do yet
  // (no renderer, or the size is not known), else Init's result.
  int InitWhenSized(int width, int height);
  // The renderer's Draw of the frame; 0 without a renderer.
  int Draw(const QorFrame* frame);
  // Closes and frees the renderer and forgets the texture (Close).
  void Close();

  void MarkFirstFrameDue() { m_firstFrameReportDue = true; }
  // True once for each mark.
  bool TakeFirstFrameDue() { return m_firstFrameReportDue.exchange(false); }

 private:
  QorRecursiveMutex m_updateImageLock{QorLockRank::kUpdateImage, "m_updateImageLock"};
  IQorVideoRender* m_videoRender = nullptr;
  void* m_videoTexture = nullptr;
  int m_videoRendererType = 0;
  bool m_videoRenderInitDone = false;
  std::atomic<bool> m_firstFrameReportDue{false};
};
