# Playback through the exports: CPU time beside the ffmpeg command line, and
# the pacing of the video callbacks and the A/V offset against the sound
# that SDL's disk driver played. A timing tool: prints its figures.
if(benchmark_FOUND)
  add_executable(qorreceiver_playback_bench ${CMAKE_CURRENT_LIST_DIR}/playback_bench.cpp)
  target_link_libraries(qorreceiver_playback_bench PRIVATE QorReceiver Threads::Threads)
endif()
