# Start-up, delay, CPU per second of stream and the render thread during
# releases, of the plug-in through the test host beside ffplay and ffmpeg on
# the same live streams. A timing tool: prints its figures.
if(TARGET qor_testsupport AND TARGET tidewire_enginehost AND TARGET tidewire_testserver)
  add_executable(tidewire_live_bench ${CMAKE_CURRENT_LIST_DIR}/live_bench.cpp)
  target_link_libraries(tidewire_live_bench PRIVATE tidewire_enginehost tidewire_publisher tidewire_testserver
                        qor_testsupport qor_headless_gl PkgConfig::TIDEWIRE_RTMP Threads::Threads)
endif()
