# Live latency on loopback RTMP: the delay between a picture's making and its
# video callback, steady and over a long run (live_latency_bench) and through
# a link that stalls or slows down (live_stall_bench), beside ffplay's
# low-delay floor on the same stream at the same time (a preloaded hook reads
# the stamp drawn into each picture ffplay presents). Timing tools: they
# print their figures.
if(benchmark_FOUND AND TARGET qor_testsupport)
  add_library(qorreceiver_stamp_present_hook SHARED ${CMAKE_CURRENT_LIST_DIR}/stamp_present_hook.c)
  target_link_libraries(qorreceiver_stamp_present_hook PRIVATE ${CMAKE_DL_LIBS})
  add_library(qorreceiver_live_stamp STATIC ${CMAKE_CURRENT_LIST_DIR}/live_stamp.cpp)
  target_link_libraries(qorreceiver_live_stamp PUBLIC qor_testsupport Threads::Threads)
  target_compile_definitions(qorreceiver_live_stamp PRIVATE
    QOR_STAMP_HOOK="$<TARGET_FILE:qorreceiver_stamp_present_hook>")
  add_dependencies(qorreceiver_live_stamp qorreceiver_stamp_present_hook)
  foreach(bench IN ITEMS live_latency live_stall)
    add_executable(qorreceiver_${bench}_bench ${CMAKE_CURRENT_LIST_DIR}/${bench}_bench.cpp)
    target_link_libraries(qorreceiver_${bench}_bench PRIVATE QorReceiver qorreceiver_live_stamp)
  endforeach()
endif()
