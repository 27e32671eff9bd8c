# zelk_addon(<target> <output file name> <sources...>)
# Builds a BeOS kernel add-on: an i386 ELF shared object that links against
# nothing, exports only what it marks visible and imports only kernel calls.
function(zelk_addon target file_name)
  add_library(${target} SHARED ${ARGN})
  set_target_properties(${target} PROPERTIES
    PREFIX "" SUFFIX "" OUTPUT_NAME ${file_name}
    CXX_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN ON
    POSITION_INDEPENDENT_CODE ON)
  target_include_directories(${target} PRIVATE ${PROJECT_SOURCE_DIR})
  target_compile_options(${target} PRIVATE
    -ffreestanding -fno-exceptions -fno-rtti -fno-threadsafe-statics
    -fno-stack-protector -fno-asynchronous-unwind-tables -fno-plt
    -nostdinc++ -Werror)
  # No C library, no C++ runtime, no DT_NEEDED; libgcc only as static helpers.
  target_link_options(${target} PRIVATE
    -nostdlib -Wl,--hash-style=both -Wl,-z,now -Wl,--build-id=none)
  target_link_libraries(${target} PRIVATE gcc)
endfunction()
