// The parts of the socket layer that every platform shares.
#include "platform/socket.h"

namespace qor_platform {

bool SocketWaker::Wait(int ms) {
  PollEntry entry{m_handle, POLLIN, 0};
  return m_handle != kNoSocket && PollSockets(&entry, 1, ms) > 0;
}

}  // namespace qor_platform
