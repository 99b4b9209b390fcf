// Any bytes as a camera message: the header reader, the parameter-set search
// over the payload (never reading outside it, keeping only units within the
// limits, each with its start code) and the address text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "reader/tcp_protocol.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 65536) return 0;
  if (size >= kUserProtocolHeaderSize) {
    UserProtocolHeader header;
    bool marked = ReadUserProtocolHeader(data, &header);
    if (marked != (header.magic == kStreamMarker)) std::abort();
    uint8_t back[kUserProtocolHeaderSize];
    WriteUserProtocolHeader(header, back);
    for (size_t i = 0; i < kUserProtocolHeaderSize; ++i)
      if (back[i] != data[i]) std::abort();
    ClassifyTcpLength(header.length);
  }
  TcpParameterSets sets;
  if (TakeParameterSets(data, size, &sets)) {
    for (const auto* unit : {&sets.sps, &sets.pps}) {
      if (unit->empty()) continue;
      if (unit->size() < 5 || (*unit)[0] != 0 || (*unit)[1] != 0 || (*unit)[2] != 0 || (*unit)[3] != 1) std::abort();
    }
    if (sets.sps.size() > 100 || sets.pps.size() > 64) std::abort();
  }
  std::string text(reinterpret_cast<const char*>(data), size);
  std::string host;
  uint16_t port = 0;
  if (ParseTcpAddress(text.c_str(), &host, &port) && port == 0) std::abort();
  return 0;
}
