# A/V offset of file playback beside ffplay on the same flash-and-beep clip,
# both heard through SDL's disk driver: a hook library (LD_PRELOAD) notes
# when ffplay presents a flash. A timing tool: prints its figures.
if(benchmark_FOUND)
  add_library(qorreceiver_av_present_hook SHARED ${CMAKE_CURRENT_LIST_DIR}/av_present_hook.c)
  target_link_libraries(qorreceiver_av_present_hook PRIVATE ${CMAKE_DL_LIBS})
  add_executable(qorreceiver_av_sync_bench ${CMAKE_CURRENT_LIST_DIR}/av_sync_bench.cpp)
  target_link_libraries(qorreceiver_av_sync_bench PRIVATE QorReceiver Threads::Threads)
  target_compile_definitions(qorreceiver_av_sync_bench PRIVATE
    QOR_AV_HOOK="$<TARGET_FILE:qorreceiver_av_present_hook>")
  add_dependencies(qorreceiver_av_sync_bench qorreceiver_av_present_hook)
endif()
