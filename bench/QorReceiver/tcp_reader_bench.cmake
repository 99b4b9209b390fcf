# The raw TCP camera reader beside a plain socket read of the same messages
# on loopback: throughput and added latency. A timing tool: prints its
# figures.
if(benchmark_FOUND)
  add_executable(qorreceiver_tcp_reader_bench ${CMAKE_CURRENT_LIST_DIR}/tcp_reader_bench.cpp)
  target_link_libraries(qorreceiver_tcp_reader_bench PRIVATE qor_receiver_core qor_common Threads::Threads)
endif()
