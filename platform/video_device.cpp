// Linux form of the video-memory device layer: no Direct3D, so no device.
#include "platform/video_device.h"

namespace qor_platform {

std::unique_ptr<VideoDevice> PlatformVideoDevice(VideoMemoryKind) { return nullptr; }

void* WindowAtScreenOrigin() { return nullptr; }

}  // namespace qor_platform
