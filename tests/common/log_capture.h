// Points the shared logger at a file of this test process and reads back
// the lines written since the capture started.
#pragma once
#include <string>
#include <vector>

namespace qortest_log {

class LogCapture {
 public:
  // Sends the log to "<bin>/tamrel_log/<tag>_<pid>.log" (a fresh file).
  explicit LogCapture(const std::string& tag);
  ~LogCapture();
  // Every line written so far, without the "[time][LEVEL][tid]" head.
  std::vector<std::string> Messages() const;
  // The raw file.
  std::string Text() const;
  const std::string& Path() const { return m_path; }

 private:
  std::string m_path;
};

// The message part of a log line: what follows the third "]".
std::string MessageOf(const std::string& line);

}  // namespace qortest_log
