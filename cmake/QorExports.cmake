# qor_exports(<target>): a shared library exports exactly the names its folder
# lists: exports.map (a version script) on Linux, exports.def on Windows,
# where visibility attributes do not limit a DLL's exports.
function(qor_exports target)
  get_target_property(dir ${target} SOURCE_DIR)
  if(WIN32)
    target_sources(${target} PRIVATE ${dir}/exports.def)
    set_target_properties(${target} PROPERTIES PREFIX "" IMPORT_PREFIX "lib")
  else()
    target_link_options(${target} PRIVATE "LINKER:--version-script=${dir}/exports.map")
    set_target_properties(${target} PROPERTIES LINK_DEPENDS ${dir}/exports.map)
  endif()
endfunction()
