# The Windows package: build-windows/package/, laid out as an engine project
# takes it (scripts/windows/package.sh), made by the build so that the Wine
# tests load the files that ship.
#
# Our seven DLLs are linked into lib/, away from the programs in bin/: a test
# program finds them only in the package's plug-in folder (tests/wine/
# wine_run.py puts it on the search path), stripped, beside the dependencies
# as they ship. Each carries its own version block: the product, its file
# description and the build's version (QOR_VERSION).

set(QOR_VERSION "4.14.1.0" CACHE STRING "Version of the DLLs' version blocks (four numbers)")
if(NOT QOR_VERSION MATCHES "^[0-9]+\\.[0-9]+\\.[0-9]+\\.[0-9]+$")
  message(FATAL_ERROR "QOR_VERSION must be four numbers, as 4.14.1.0")
endif()

# name=file description, one per DLL of ours.
set(QOR_WINDOWS_DLLS
  "tamrel_logger=Log files of the QorPlayer libraries"
  "qordecode=H.264 and HEVC decoding on Intel Quick Sync"
  "QorReceiver=Media player core"
  "Tidewire=Live-stream receiver plug-in"
  "Gyrometa=Spherical video metadata"
  "vertiloom=Panorama meshes of fisheye lenses"
  "Atomscope=MP4 analyzer"
)

# What the names of the dependencies that stay DLLs carry (scripts/windows/
# deps.sh: avcodec-qor-59.dll, librtmp-qor-1.dll, pano13-qor.dll).
set(QOR_DLL_SUFFIX -qor)

set(QOR_PACKAGE_DIR ${CMAKE_BINARY_DIR}/package)
set(QOR_PACKAGE_PLUGINS ${QOR_PACKAGE_DIR}/QorPlayer_Data/Plugins/x86_64)
set(QOR_SYMBOLS_DIR ${CMAKE_BINARY_DIR}/symbols)

function(qor_windows_package)
  string(REPLACE "." ", " commas "${QOR_VERSION}")
  string(REGEX REPLACE "\\.[0-9]+$" "" product_version "${QOR_VERSION}")
  set(packaged "")
  foreach(entry IN LISTS QOR_WINDOWS_DLLS)
    string(REGEX MATCH "^[^=]+" name "${entry}")
    string(REGEX REPLACE "^[^=]+=" "" description "${entry}")
    if(NOT TARGET ${name})
      continue()
    endif()
    set(QOR_RC_NAME ${name})
    set(QOR_RC_DESCRIPTION "${description}")
    set(QOR_RC_VERSION ${QOR_VERSION})
    set(QOR_RC_VERSION_COMMAS "${commas}")
    set(QOR_RC_PRODUCT_VERSION ${product_version})
    set(rc ${CMAKE_BINARY_DIR}/version/${name}.rc)
    configure_file(${CMAKE_SOURCE_DIR}/cmake/windows/version.rc.in ${rc} @ONLY)
    target_sources(${name} PRIVATE ${rc})
    set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/lib)
    list(APPEND packaged ${name})
  endforeach()
  if(TARGET QorPlayer)
    list(APPEND packaged QorPlayer)
  endif()

  # Made again when one of its files or the scripts that lay it out change.
  set(stamp ${CMAKE_BINARY_DIR}/package.stamp)
  set(inputs "")
  foreach(target IN LISTS packaged)
    list(APPEND inputs $<TARGET_FILE:${target}>)
  endforeach()
  file(GLOB lists CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/scripts/windows/*.txt)
  file(GLOB bindings CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/bindings/csharp/*.cs)
  add_custom_command(OUTPUT ${stamp}
    COMMAND bash ${CMAKE_SOURCE_DIR}/scripts/windows/package.sh ${CMAKE_BINARY_DIR} ${QOR_WINDOWS_PREFIX}
    COMMAND ${CMAKE_COMMAND} -E touch ${stamp}
    DEPENDS ${inputs} ${CMAKE_SOURCE_DIR}/scripts/windows/package.sh ${lists} ${bindings}
    COMMENT "Package in ${QOR_PACKAGE_DIR}"
    VERBATIM)
  add_custom_target(qor_package ALL DEPENDS ${stamp})
  add_dependencies(qor_package ${packaged})
endfunction()
