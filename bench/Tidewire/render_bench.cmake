# The render event and the audio pull through the exports, on the test host
# that plays the engine, with the camera's stream from nginx: render event
# duration, CopyAudioData's wait, A/V offset; and the plane upload from the
# frame's planes against a packed copy first. Timing tools: print figures.
if(TARGET qor_testsupport AND TARGET tidewire_enginehost)
  pkg_check_modules(TIDEWIRE_BENCH_AVFORMAT REQUIRED IMPORTED_TARGET libavformat)
  add_executable(tidewire_render_bench ${CMAKE_CURRENT_LIST_DIR}/render_bench.cpp)
  target_link_libraries(tidewire_render_bench PRIVATE tidewire_enginehost tidewire_publisher qor_testsupport
                        qor_headless_gl Threads::Threads)
  add_executable(tidewire_upload_bench ${CMAKE_CURRENT_LIST_DIR}/upload_bench.cpp)
  target_link_libraries(tidewire_upload_bench PRIVATE tidewire_core qor_headless_gl qor_testsupport
                        PkgConfig::TIDEWIRE_BENCH_AVFORMAT)
endif()
