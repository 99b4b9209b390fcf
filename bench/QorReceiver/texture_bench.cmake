# One texture update (the renderer's Draw: conversion and upload) per renderer
# beside a bare sws_scale of the same conversion and the memcpy bandwidth of
# this machine, at 1920x1080 and 3840x1920. A timing tool: prints its figures.
if(benchmark_FOUND)
  add_executable(qorreceiver_texture_bench ${CMAKE_CURRENT_LIST_DIR}/texture_bench.cpp)
  target_link_libraries(qorreceiver_texture_bench PRIVATE qor_receiver_core qor_common qor_d3d_memory qor_headless_gl
                        Threads::Threads)
endif()
