# Reader plus FFmpeg decoder throughput beside `ffmpeg -threads 4 -i f -f null -`
# on a 1080p H.264 and a 4K HEVC clip. A timing tool: prints its figures.
if(benchmark_FOUND)
  add_executable(qorreceiver_input_bench ${CMAKE_CURRENT_LIST_DIR}/input_bench.cpp)
  target_link_libraries(qorreceiver_input_bench PRIVATE qor_receiver_core qor_common Threads::Threads)
endif()
