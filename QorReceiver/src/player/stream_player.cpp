#include "player/stream_player.h"

#include "player/file_demux.h"
#include "tamrel_logger.h"

CQorStreamPlayer::CQorStreamPlayer() {
  TAMREL_LOG(TAMREL_LOG_INFO, "CQorStreamPlayer::CQorStreamPlayer", "%s", "CQorStreamPlayer::CQorStreamPlayer");
}

CQorStreamPlayer::~CQorStreamPlayer() {
  TAMREL_LOG(TAMREL_LOG_INFO, "CQorStreamPlayer::~CQorStreamPlayer", "%s", "CQorStreamPlayer::~CQorStreamPlayer");
  Clear();
}

int CQorStreamPlayer::DemuxProcess(IQorReader* reader, int videoStreamIndex, int audioStreamIndex) {
  m_firstFrameCountdown = 6;
  return QorFileDemux(*this, m_isHttpStream != 0).Run(reader, videoStreamIndex, audioStreamIndex);
}

int CQorStreamPlayer::RenderVideoFrame(QorFrame* frame) {
  static const char kFunc[] = "CQorStreamPlayer::RenderVideoFrame";
  int r = CQorBasePlayer::RenderVideoFrame(frame);
  if (m_playback.DecoderGaveOutput()) {
    // The sixth drawn frame after the decoder first gave output is reported
    // once per DemuxProcess run; the countdown goes on below 0.
    if (--m_firstFrameCountdown == 0) {
      TAMREL_LOG(TAMREL_LOG_INFO, kFunc, "first video frame has ready");
      // Reported by the update call once it has released its lock.
      m_texture.MarkFirstFrameDue();
    }
  }
  return r;
}
