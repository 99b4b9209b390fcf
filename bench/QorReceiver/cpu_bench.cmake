# File playback's CPU time and voluntary context switches (whole process and
# per thread) beside `ffmpeg -threads 4 -f null` on the same 1080p30 clip,
# idle and under a load of twice the cores. A timing tool: prints its figures.
if(benchmark_FOUND)
  add_executable(qorreceiver_cpu_bench ${CMAKE_CURRENT_LIST_DIR}/cpu_bench.cpp)
  target_link_libraries(qorreceiver_cpu_bench PRIVATE QorReceiver Threads::Threads)
endif()
