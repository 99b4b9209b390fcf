# Peak memory of a 3840x1920 clip played in slow motion (0.25x) beside the
# same clip at normal speed, each play in a process of its own. A timing
# tool: prints its figures.
if(benchmark_FOUND)
  add_executable(qorreceiver_slowmotion_memory_bench ${CMAKE_CURRENT_LIST_DIR}/slowmotion_memory_bench.cpp)
  target_link_libraries(qorreceiver_slowmotion_memory_bench PRIVATE QorReceiver Threads::Threads)
endif()
