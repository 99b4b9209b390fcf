# Live latency on loopback RTMP: the delay between a picture's publication
# and its video callback, steady and over a long run, beside ffplay's. A
# timing tool: prints its figures.
if(benchmark_FOUND AND TARGET qor_testsupport)
  add_executable(qorreceiver_live_latency_bench ${CMAKE_CURRENT_LIST_DIR}/live_latency_bench.cpp)
  target_link_libraries(qorreceiver_live_latency_bench PRIVATE QorReceiver qor_testsupport Threads::Threads)
endif()
