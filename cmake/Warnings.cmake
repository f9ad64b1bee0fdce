# Warnings every target of the project compiles with; a warning fails the build.
option(HALV_WERROR "Treat compiler warnings as errors" ON)

function(halv_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wshadow -Wno-unused-parameter)
  if(HALV_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
  # Sanitizer instrumentation makes GCC report uninitialised reads inside the
  # standard library's own std::function and regex code that cannot happen.
  if(HALV_SANITIZE AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    target_compile_options(${target} PRIVATE -Wno-maybe-uninitialized)
  endif()
endfunction()
