# Settings for the executable that is handed out (scripts/package.sh turns them on).

option(VINTREL_LTO "Link-time optimisation" OFF)
option(VINTREL_PORTABLE "Link yaml-cpp and the C++ runtime statically, so the executable needs only the C library and OpenSSL 3" OFF)
option(VINTREL_SPLIT_DEBUG "Strip the executable and keep its debug information in vintrel.debug beside it" OFF)

if(VINTREL_LTO)
  include(CheckIPOSupported)
  check_ipo_supported(RESULT vintrel_ipo_ok OUTPUT vintrel_ipo_msg)
  if(NOT vintrel_ipo_ok)
    message(FATAL_ERROR "Link-time optimisation is not available: ${vintrel_ipo_msg}")
  endif()
endif()

# yaml-cpp for vintrel_lib: the shared library, or its static archive for a
# portable executable (Debian ships both in libyaml-cpp-dev).
set(VINTREL_YAML_CPP yaml-cpp)
if(VINTREL_PORTABLE)
  find_library(VINTREL_YAML_CPP_STATIC NAMES libyaml-cpp.a REQUIRED)
  set(VINTREL_YAML_CPP ${VINTREL_YAML_CPP_STATIC})
endif()

# Applied to the vintrel executable once it is defined.
function(vintrel_release_settings target)
  if(VINTREL_LTO)
    set_property(TARGET ${target} vintrel_lib PROPERTY INTERPROCEDURAL_OPTIMIZATION ON)
  endif()
  if(VINTREL_PORTABLE)
    target_link_options(${target} PRIVATE -static-libstdc++ -static-libgcc)
  endif()
  if(VINTREL_SPLIT_DEBUG)
    find_program(VINTREL_OBJCOPY NAMES objcopy REQUIRED)
    add_custom_command(TARGET ${target} POST_BUILD
      COMMAND ${VINTREL_OBJCOPY} --only-keep-debug $<TARGET_FILE:${target}> $<TARGET_FILE:${target}>.debug
      COMMAND ${VINTREL_OBJCOPY} --strip-all --add-gnu-debuglink=$<TARGET_FILE:${target}>.debug $<TARGET_FILE:${target}>
      WORKING_DIRECTORY $<TARGET_FILE_DIR:${target}>
      COMMENT "Splitting the debug information of ${target} into ${target}.debug"
      VERBATIM)
  endif()
endfunction()
