# Labels of the discovered GoogleTest cases, given when ctest reads the test
# list (qor_add_gtest appends one call of this per discovery to the folder's
# TEST_INCLUDE_FILES, after GoogleTest's own list):
#
#   <library>  the folder under tests/ the program lives in (QorReceiver,
#              Tidewire, common, ...)
#   realtime   the case takes the realtime resource lock
#   server     the case starts a server: its suite is defined in a source
#              that names one of the server helpers (nginx, the HTTP and RTSP
#              servers, the camera's TCP sender, the one-client RTMP
#              server), itself or through a header of its own folder that
#              it includes
# A case of the export-table check (folder exports) also takes the label of
# the library its parameter names, so `ctest -L Tidewire` checks Tidewire's
# exports too.
#
# The sources are read here, at ctest time, so a case that starts using a
# server is labelled without a new configure.

set(QOR_SERVER_HELPERS "NginxServer|OneClientRtmpServer|rtsp_server\\.py|http_server\\.py|tcp_sender\\.py")

# True in <out> when <file>'s text names a server helper.
function(_qor_names_server_helper file out)
  set(${out} FALSE PARENT_SCOPE)
  if(NOT EXISTS "${file}")
    return()
  endif()
  file(STRINGS "${file}" hits REGEX "${QOR_SERVER_HELPERS}" LIMIT_COUNT 1)
  if(hits)
    set(${out} TRUE PARENT_SCOPE)
  endif()
endfunction()

# <tests>: the names GoogleTest discovery listed; <labels>: the labels every
# one of them takes; <sources>: the program's source files.
function(qor_label_tests tests labels sources)
  set(suites "")
  foreach(source IN LISTS sources)
    _qor_names_server_helper("${source}" starts)
    if(NOT starts)
      get_filename_component(folder "${source}" DIRECTORY)
      file(STRINGS "${source}" includes REGEX "^#include \"[^\"/]+\"")
      foreach(line IN LISTS includes)
        string(REGEX REPLACE "^#include \"([^\"]+)\".*" "\\1" header "${line}")
        _qor_names_server_helper("${folder}/${header}" starts)
        if(starts)
          break()
        endif()
      endforeach()
    endif()
    if(starts)
      file(STRINGS "${source}" defined REGEX "^(TEST|TEST_F|TEST_P|TYPED_TEST)\\([A-Za-z0-9_]+,")
      foreach(line IN LISTS defined)
        string(REGEX REPLACE "^[A-Z_]+\\(([A-Za-z0-9_]+),.*" "\\1" suite "${line}")
        list(APPEND suites "${suite}")
      endforeach()
    endif()
  endforeach()
  list(REMOVE_DUPLICATES suites)
  string(REPLACE ";" "|" suiteAlternatives "${suites}")
  foreach(test IN LISTS tests)
    set(testLabels ${labels})
    # Suite.Case, Prefix/Suite.Case/Param, Suite/0.Case (typed)
    # (list(FIND), not IN_LIST: ctest reads this without the project's policies)
    list(FIND labels exports exportsAt)
    if(exportsAt GREATER -1 AND test MATCHES "^[^/]+/[^/]+/([A-Za-z_]+)")
      list(APPEND testLabels "${CMAKE_MATCH_1}")
    endif()
    if(suiteAlternatives AND test MATCHES "^([^./]+/)?(${suiteAlternatives})(/[0-9]+)?\\.")
      list(APPEND testLabels server)
    endif()
    if(testLabels)
      set_tests_properties("${test}" PROPERTIES LABELS "${testLabels}")
    endif()
  endforeach()
endfunction()
