# kest_module_info(<target> DESCRIPTION <text> VERSION <x.y.z.w> INTERNAL_NAME <name>)
# Embeds the deliverable's description, file version and internal name in its
# binary, where the module-version reader of the platform layer finds them.
function(kest_module_info target)
  cmake_parse_arguments(M "" "DESCRIPTION;VERSION;INTERNAL_NAME" "" ${ARGN})
  set(out ${CMAKE_CURRENT_BINARY_DIR}/${target}_module_info.cpp)
  file(WRITE ${out}.in
"// Generated: version strings of the module ${target}.
#include \"platform/module_version.h\"
KEST_MODULE_VERSION(\"${M_DESCRIPTION}\", \"${M_VERSION}\", \"${M_INTERNAL_NAME}\")
")
  configure_file(${out}.in ${out} COPYONLY)
  target_sources(${target} PRIVATE ${out})
endfunction()
