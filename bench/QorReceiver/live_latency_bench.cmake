# Live latency on loopback RTMP: the delay between a picture's making and its
# video callback, steady and over a long run, beside ffplay's low-delay floor
# on the same stream at the same time (a preloaded hook reads the stamp drawn
# into each picture ffplay presents). A timing tool: prints its figures.
if(benchmark_FOUND AND TARGET qor_testsupport)
  add_library(qorreceiver_stamp_present_hook SHARED ${CMAKE_CURRENT_LIST_DIR}/stamp_present_hook.c)
  target_link_libraries(qorreceiver_stamp_present_hook PRIVATE ${CMAKE_DL_LIBS})
  add_executable(qorreceiver_live_latency_bench ${CMAKE_CURRENT_LIST_DIR}/live_latency_bench.cpp)
  target_link_libraries(qorreceiver_live_latency_bench PRIVATE QorReceiver qor_testsupport Threads::Threads)
  target_compile_definitions(qorreceiver_live_latency_bench PRIVATE
    QOR_STAMP_HOOK="$<TARGET_FILE:qorreceiver_stamp_present_hook>")
  add_dependencies(qorreceiver_live_latency_bench qorreceiver_stamp_present_hook)
endif()
