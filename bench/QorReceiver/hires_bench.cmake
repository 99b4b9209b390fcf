# 360-degree clips at 3840x1920, 5760x2880 and 7680x3840 (H.264, HEVC; 30
# and 60 fps) through the player's two roads beside mpv and ffmpeg on the
# same cores, also with the decoder held to about half real time. A timing
# tool: prints its figures.
if(benchmark_FOUND)
  add_executable(qorreceiver_hires_bench ${CMAKE_CURRENT_LIST_DIR}/hires_bench.cpp)
  target_link_libraries(qorreceiver_hires_bench PRIVATE QorReceiver qor_headless_gl qor_platform Threads::Threads)
endif()
