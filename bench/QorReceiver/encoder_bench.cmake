# AAC re-encoding cost per second of audio beside `ffmpeg -c:a aac` on the
# same input. A timing tool: prints its figures.
if(benchmark_FOUND)
  add_executable(qorreceiver_encoder_bench ${CMAKE_CURRENT_LIST_DIR}/encoder_bench.cpp)
  target_link_libraries(qorreceiver_encoder_bench PRIVATE qor_receiver_core qor_common Threads::Threads)
endif()
