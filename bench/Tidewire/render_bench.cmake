# The render and decode side through the exports, on the test host that plays
# the engine, with streams from nginx: the render event against bare
# glTexSubImage2D of the same planes, the decode threads' CPU against the
# ffmpeg command line decoding the same streams, A/V offsets against ffplay;
# and the plane upload from the frame's planes against a packed copy first.
# Timing tools: print figures.
if(TARGET qor_testsupport AND TARGET tidewire_enginehost)
  pkg_check_modules(TIDEWIRE_BENCH_AVFORMAT REQUIRED IMPORTED_TARGET libavformat libavcodec libavutil)
  add_executable(tidewire_render_bench ${CMAKE_CURRENT_LIST_DIR}/render_bench.cpp)
  target_link_libraries(tidewire_render_bench PRIVATE tidewire_enginehost tidewire_publisher qor_testsupport
                        qor_headless_gl Threads::Threads PkgConfig::TIDEWIRE_BENCH_AVFORMAT)
  add_executable(tidewire_upload_bench ${CMAKE_CURRENT_LIST_DIR}/upload_bench.cpp)
  target_link_libraries(tidewire_upload_bench PRIVATE tidewire_core qor_headless_gl qor_testsupport
                        PkgConfig::TIDEWIRE_BENCH_AVFORMAT)
endif()
