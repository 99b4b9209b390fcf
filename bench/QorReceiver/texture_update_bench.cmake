# The host's per-frame update call on the texture road, at a 60 Hz host loop
# on a live RTMP stream (nginx on 127.0.0.1), beside a bare upload of the same
# picture and the 60 Hz frame budget; and the texture call's time against a
# stream that sends nothing. A timing tool: prints its figures.
if(benchmark_FOUND AND TARGET qor_testsupport)
  add_executable(qorreceiver_texture_update_bench ${CMAKE_CURRENT_LIST_DIR}/texture_update_bench.cpp)
  target_link_libraries(qorreceiver_texture_update_bench PRIVATE QorReceiver qor_testsupport qor_headless_gl qor_platform
                        Threads::Threads)
endif()
