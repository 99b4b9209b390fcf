// Opens one handle as the player core does (H.264, hardware, system memory)
// and prints "init <result>"; the test starting it chooses the library
// search path. Its log goes to "<folder>/tamrel_log/<name>.log".
//   qordecode_probe <log name>
#include <cstdio>
#include <string>

#include "qordecode/qordecode.h"
#include "tamrel_logger.h"

int main(int argc, char** argv) {
  std::string name = argc > 1 ? std::string(argv[1]) + ".log" : "qordecode_probe.log";
  tamrel_logger_init(name.c_str(), 1 << 20, 1);
  void* handle = qor_decode_create();
  int r = qor_decode_init(0, 0, 1, 0, 320, 240, 25, nullptr, 0, handle);
  std::printf("init %d\n", r);
  std::fflush(stdout);
  qor_decode_deinit(handle);
  return 0;
}
