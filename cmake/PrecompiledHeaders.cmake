# Precompiled headers: the outside headers most of a target's sources include,
# compiled once for the target instead of once per source. The compiler cache
# takes a compile that uses one only when it ignores the header's defines and
# times (the launcher's sloppiness, see the top CMakeLists.txt) and, under
# clang, only when the header carries no build time of its own.
#
#   halv_precompile_headers(TARGET HEADER...)
#   halv_precompile_headers(TARGET REUSE_FROM OTHER)
#
# REUSE_FROM takes OTHER's header instead: OTHER must be compiled with exactly
# TARGET's options and definitions.
function(halv_precompile_headers target)
  cmake_parse_arguments(arg "" "REUSE_FROM" "" ${ARGN})
  if(arg_REUSE_FROM)
    target_precompile_headers(${target} REUSE_FROM ${arg_REUSE_FROM})
  else()
    target_precompile_headers(${target} PRIVATE ${arg_UNPARSED_ARGUMENTS})
  endif()
  if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    target_compile_options(${target} PRIVATE "SHELL:-Xclang -fno-pch-timestamp")
  endif()
endfunction()
