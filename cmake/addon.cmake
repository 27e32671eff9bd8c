# zelk_addon(<target> <output file name> <sources...>)
# Builds a BeOS add-on: an i386 ELF shared object that links against
# nothing, exports only what it marks visible and imports only the
# platform's calls (the kernel's for a driver, the user side's for a
# client). The headers come from ZELK_INCLUDE_DIR, which the zelk-client
# package sets for a project outside the tree; inside it, the tree's root.
function(zelk_addon target file_name)
  add_library(${target} SHARED ${ARGN})
  set_target_properties(${target} PROPERTIES
    PREFIX "" SUFFIX "" OUTPUT_NAME ${file_name}
    CXX_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN ON
    POSITION_INDEPENDENT_CODE ON)
  if(DEFINED ZELK_INCLUDE_DIR)
    target_include_directories(${target} PRIVATE ${ZELK_INCLUDE_DIR})
  else()
    target_include_directories(${target} PRIVATE ${PROJECT_SOURCE_DIR})
  endif()
  target_compile_options(${target} PRIVATE
    -ffreestanding -fno-exceptions -fno-rtti -fno-threadsafe-statics
    -fno-stack-protector -fno-asynchronous-unwind-tables -fno-plt
    -nostdinc++ -Werror -m32)
  # No C library, no C++ runtime, no DT_NEEDED; libgcc only as static helpers.
  target_link_options(${target} PRIVATE
    -m32 -nostdlib -Wl,--hash-style=both -Wl,-z,now -Wl,--build-id=none)
  target_link_libraries(${target} PRIVATE gcc)
endfunction()
