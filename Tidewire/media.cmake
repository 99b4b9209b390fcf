# The plug-in's media side as an OBJECT library: the H.264 SPS parser, the
# sub-stream video decoders with their textures, the audio decoder and its
# sample queue, item dispatch and frame pacing. Linked into libTidewire.so,
# and by the white-box tests and benchmarks.
pkg_check_modules(TIDEWIRE_MEDIA_DEPS REQUIRED IMPORTED_TARGET GLOBAL libavcodec libavutil)
file(GLOB TIDEWIRE_MEDIA_SOURCES CONFIGURE_DEPENDS
  ${CMAKE_CURRENT_LIST_DIR}/src/parse/*.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/decode/*.cpp)
add_library(tidewire_media OBJECT ${TIDEWIRE_MEDIA_SOURCES})
set_target_properties(tidewire_media PROPERTIES POSITION_INDEPENDENT_CODE ON)
target_include_directories(tidewire_media PUBLIC ${CMAKE_CURRENT_LIST_DIR}/src)
target_link_libraries(tidewire_media PUBLIC tamrel_logger PkgConfig::TIDEWIRE_MEDIA_DEPS Threads::Threads)
