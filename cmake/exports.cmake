# Makes the linker version script of libvqcompiler.so from the list of
# exports (src/vqcompiler_exports.cmake): the names listed are global, every
# other symbol is local.
include(${PROJECT_SOURCE_DIR}/src/vqcompiler_exports.cmake)

set(VQC_VERSION_SCRIPT ${PROJECT_BINARY_DIR}/libvqcompiler.map)
set(vqc_version_script_text "{\n  global:\n")
foreach(name IN LISTS VQC_EXPORTED_SYMBOLS)
  if(NOT name MATCHES "^[A-Za-z_][A-Za-z0-9_]*$")
    message(FATAL_ERROR "not a plain symbol name in the export list: '${name}'")
  endif()
  string(APPEND vqc_version_script_text "    ${name};\n")
endforeach()
string(APPEND vqc_version_script_text "  local:\n    *;\n};\n")
# Rewritten only when it changes, so the library relinks only then.
file(CONFIGURE OUTPUT ${VQC_VERSION_SCRIPT} CONTENT "${vqc_version_script_text}")

target_link_options(vqcompiler PRIVATE "LINKER:--version-script=${VQC_VERSION_SCRIPT}")
set_property(TARGET vqcompiler APPEND PROPERTY LINK_DEPENDS ${VQC_VERSION_SCRIPT})
