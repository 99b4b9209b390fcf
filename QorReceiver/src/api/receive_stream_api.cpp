// The QORReceiveStream_* exports: one process-wide player without a handle.
//
// Ownership: the current player sits in g_receiver as a shared pointer.
// Every export works on a snapshot taken under the lock, so a player that a
// stop or a new start takes away stays alive until the export calls still
// using it have returned. Its deleter does not delete: it tells the player's
// release thread that the last user is gone, and that thread deletes it
// (the destructor joins the receive thread, which must never happen on one
// of the player's own threads). The lock is held only to read or swap the
// pointer, never across a wait, so a host callback on a player thread may
// call any export, Stop and Start included.
#include "QorReceiver/receive_stream.h"

#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "common/url_mask.h"
#include "core/thread_record.h"
#include "player/base_player.h"
#include "player/player_factory.h"
#include "render/d3d9_objects.h"
#include "tamrel_logger.h"

namespace {


// The exports' answer when no player exists: -1 and the "receiver is NULL"
// line (with a line break after it for the exports that print one).
#define REQUIRE_RECEIVER(player, newline)                                                              \
  do {                                                                                                 \
    if (!(player)) {                                                                                   \
      TAMREL_LOG(TAMREL_LOG_ERROR, __func__, "%s: unexpected call, receiver is NULL%s", __func__, (newline) ? "\n" : ""); \
      return -1;                                                                                       \
    }                                                                                                  \
  } while (0)

using PlayerRef = std::shared_ptr<CQorBasePlayer>;

// A started player and the signal that no snapshot of it is left.
struct Receiver {
  PlayerRef player;
  std::shared_future<void> unused;
};

struct ReceiverState {
  QorCriticalSection lock;  // s_receiverLock: guards `current`; held only to read or swap it
  Receiver current;
};

// Made on first use and never destroyed: a release thread or a host thread
// may still be in an export while the process exits.
ReceiverState& State() {
  static ReceiverState* state = new ReceiverState;
  return *state;
}

PlayerRef Snapshot() {
  ReceiverState& state = State();
  std::lock_guard<QorCriticalSection> lock(state.lock);
  return state.current.player;
}

Receiver Exchange(Receiver next) {
  ReceiverState& state = State();
  std::lock_guard<QorCriticalSection> lock(state.lock);
  std::swap(state.current, next);
  return next;
}

Receiver Wrap(CQorBasePlayer* player) {
  auto lastUserGone = std::make_shared<std::promise<void>>();
  Receiver receiver;
  receiver.unused = lastUserGone->get_future().share();
  receiver.player = PlayerRef(player, [lastUserGone](CQorBasePlayer*) { lastUserGone->set_value(); });
  return receiver;
}

// What a release thread owns: the player, once nothing uses it any more.
struct ReleaseJob {
  CQorBasePlayer* player;
  std::shared_future<void> unused;
};

int ReleasePlayerProc(void* player) {
  if (player) {
    TAMREL_LOG(TAMREL_LOG_INFO, "ReleasePlayerProc", "destroy player:%p", player);
    delete static_cast<CQorBasePlayer*>(player);
  }
  return 0;
}

int ReleaseThread(void* argument) {
  auto* job = static_cast<ReleaseJob*>(argument);
  job->unused.wait();  // export calls still using the player return first
  ReleasePlayerProc(job->player);
  delete job;
  return 0;
}

// Stops a player taken out of g_receiver (waiting for its receive thread
// unless it is already tearing itself down) and hands it to a release thread.
void StopAndRelease(Receiver receiver) {
  int state = QOR_RECEIVE_STATE_READY;
  receiver.player->GetCurrentState(&state);
  if (state != QOR_RECEIVE_STATE_STOPPED) receiver.player->Stop();
  auto* job = new ReleaseJob{receiver.player.get(), receiver.unused};
  receiver.player.reset();
  if (StartDetachedThread("release_thread", ReleaseThread, job)) return;
  // No thread to spare: delete here when nothing else uses the player and
  // this is not one of its own threads (whose join would wait for itself).
  if (job->unused.wait_for(std::chrono::seconds(0)) == std::future_status::ready &&
      CurrentWorkerArgument() != job->player) {
    ReleaseThread(job);
    return;
  }
  TAMREL_LOG(TAMREL_LOG_ERROR, "QORReceiveStream_Stop", "[%p]no release thread: player left undeleted",
             static_cast<void*>(job->player));
  delete job;
}

}  // namespace

extern "C" {

QORRECEIVER_API int QORReceiveStream_Start(const char* url, int timeoutMs, void* cb0, void* cb1,
                                           QorStateCallback stateCallback, void* stateUser) {
  std::string maskedUrl = qor_common::MaskUrls(url);
  TAMREL_LOG(TAMREL_LOG_INFO, __func__, "%s: url=%s, timeout=%d\n", __func__, maskedUrl.c_str(), timeoutMs);
  Receiver old = Exchange(Receiver());
  if (old.player) StopAndRelease(std::move(old));

  Receiver fresh = Wrap(CQorPlayerFactory::CreatePlayer(url));
  PlayerRef player = fresh.player;
  int r = player->Start(url, nullptr, timeoutMs, cb0, cb1, stateCallback, stateUser);
  // A start on another thread may have installed its player meanwhile: the
  // last one in stays, the other is stopped, so none is left running unseen.
  Receiver displaced = Exchange(std::move(fresh));
  if (displaced.player) StopAndRelease(std::move(displaced));
  TAMREL_LOG(TAMREL_LOG_INFO, __func__, "%s: finish[%d]\n", __func__, r);
  return r;
}

QORRECEIVER_API int QORReceiveStream_Stop(void) {
  TAMREL_LOG(TAMREL_LOG_INFO, __func__, "%s", __func__);
  Receiver taken = Exchange(Receiver());
  if (taken.player) StopAndRelease(std::move(taken));
  return 0;
}

QORRECEIVER_API int QORReceiveStream_SetVideoDecodeCallback(QorVideoCallback callback, void* userData) {
  PlayerRef player = Snapshot();
  REQUIRE_RECEIVER(player, true);
  player->SetVideoDecodeCallback(callback, userData);
  return 0;
}

QORRECEIVER_API int QORReceiveStream_GetVideoInfo(int* width, int* height, double* fps) {
  PlayerRef player = Snapshot();
  REQUIRE_RECEIVER(player, true);
  if (!width || !height || !fps) {
    TAMREL_LOG(TAMREL_LOG_ERROR, __func__, "%s:invalid parameters, some pointer is NULL\n", __func__);
    return -1;
  }
  int r = player->GetVideoInfo(width, height, fps);
  if (r == 0 && *width >= 1 && *height >= 1)
    TAMREL_LOG(TAMREL_LOG_INFO, __func__, "get video info: width=%d, height=%d, framerate=%f\n", *width, *height, *fps);
  return r;
}

QORRECEIVER_API int QORReceiveStream_SetVideoTextureForDisplay(void* texture, int rendererType) {
  // The host's graphics thread: what a renderer closed elsewhere left for it.
  ReleaseD3d9ObjectsOfThisThread();
  PlayerRef player = Snapshot();
  REQUIRE_RECEIVER(player, true);
  if (!texture) {
    TAMREL_LOG(TAMREL_LOG_ERROR, __func__, "%s:invalid parameters \n", __func__);
    return -1;
  }
  TAMREL_LOG(TAMREL_LOG_INFO, __func__, "set video texture:%p, type=%d", texture, rendererType);
  return player->SetVideoTextureForDisplay(texture, rendererType);
}

QORRECEIVER_API int QORReceiveStream_UpdateVideoImage(void) {
  ReleaseD3d9ObjectsOfThisThread();
  PlayerRef player = Snapshot();
  if (!player) return -1;  // once per host frame: no log line
  return player->UpdateVideoImage();
}

QORRECEIVER_API int QORReceiveStream_SetLiveMaxDelay(int ms) {
  PlayerRef player = Snapshot();
  REQUIRE_RECEIVER(player, false);
  TAMREL_LOG(TAMREL_LOG_INFO, __func__, "set live max delay: %d", ms);
  return player->SetLiveMaxDelay(ms);
}

// The getters with one output: -1 for a null output, else the player's value and 0.
#define FORWARD_GETTER(operation, out)                               \
  do {                                                               \
    PlayerRef player = Snapshot();                                   \
    REQUIRE_RECEIVER(player, false);                                 \
    if (!(out)) {                                                    \
      TAMREL_LOG(TAMREL_LOG_ERROR, __func__, "%s:invalid parameters", __func__);  \
      return -1;                                                     \
    }                                                                \
    player->operation(out);                                          \
    return 0;                                                        \
  } while (0)

QORRECEIVER_API int QORReceiveStream_GetFileDuration(int* ms) { FORWARD_GETTER(GetFileDuration, ms); }

QORRECEIVER_API int QORReceiveStream_GetCurrentPosition(int* ms) { FORWARD_GETTER(GetCurrentPosition, ms); }

QORRECEIVER_API int QORReceiveStream_GetCurrentDownloadPosition(int* value) {
  FORWARD_GETTER(GetCurrentDownloadPosition, value);
}

QORRECEIVER_API int QORReceiveStream_GetCurrentState(int* state) { FORWARD_GETTER(GetCurrentState, state); }

QORRECEIVER_API int QORReceiveStream_Seek(int ms) {
  PlayerRef player = Snapshot();
  REQUIRE_RECEIVER(player, false);
  TAMREL_LOG(TAMREL_LOG_INFO, __func__, "user seek player: %lld", static_cast<long long>(ms));
  player->Seek(ms);
  return 0;
}

QORRECEIVER_API int QORReceiveStream_Pause(void) {
  PlayerRef player = Snapshot();
  REQUIRE_RECEIVER(player, false);
  TAMREL_LOG(TAMREL_LOG_INFO, __func__, "user pause player");
  player->Pause();
  return 0;
}

QORRECEIVER_API int QORReceiveStream_Resume(void) {
  PlayerRef player = Snapshot();
  REQUIRE_RECEIVER(player, false);
  TAMREL_LOG(TAMREL_LOG_INFO, __func__, "user resume player");
  player->Resume();
  return 0;
}

QORRECEIVER_API int QORReceiveStream_PushIOSHomeKey(void) {
  PlayerRef player = Snapshot();
  REQUIRE_RECEIVER(player, false);
  TAMREL_LOG(TAMREL_LOG_INFO, __func__, "ios push home key");
  player->PushIOSHomeKey();
  return 0;
}

}  // extern "C"
