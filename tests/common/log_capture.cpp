#include "log_capture.h"

#include <unistd.h>

#include <cstdio>
#include <sstream>

#include "qortest/env.h"
#include "tamrel_logger.h"

namespace qortest_log {

LogCapture::LogCapture(const std::string& tag) {
  std::string name = tag + "_" + std::to_string(::getpid()) + ".log";
  m_path = qortest::BinDir() + "/tamrel_log/" + name;
  std::remove(m_path.c_str());
  tamrel_logger_init(name.c_str(), 64 * 1024 * 1024, 2);
  tamrel_logger_set_level(TAMREL_LOG_TRACE);
}

LogCapture::~LogCapture() { std::remove(m_path.c_str()); }

std::string LogCapture::Text() const { return qortest::ReadFile(m_path); }

std::string MessageOf(const std::string& line) {
  size_t pos = 0;
  for (int i = 0; i < 3; ++i) {
    pos = line.find(']', pos);
    if (pos == std::string::npos) return line;
    ++pos;
  }
  return line.substr(pos);
}

std::vector<std::string> LogCapture::Messages() const {
  std::vector<std::string> out;
  std::istringstream in(Text());
  std::string line;
  while (std::getline(in, line)) {
    // Messages that end in "\n" leave an empty line behind.
    if (line.empty() || line[0] != '[') continue;
    out.push_back(MessageOf(line));
  }
  return out;
}

}  // namespace qortest_log
