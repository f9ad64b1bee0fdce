# AddressSanitizer and UndefinedBehaviorSanitizer for the whole tree (not for
# the prebuilt libcurl). Any report ends the process, so a test that triggers
# one fails.
# clang's check of a call's function type is left out: the toolkit's method
# tables call typed implementations through generic slot types by design,
# which gcc's sanitizer does not check either.
if(HALV_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=all
                      -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined -fno-sanitize-recover=all)
  if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    add_compile_options(-fno-sanitize=function)
  endif()
endif()

# ThreadSanitizer for the whole tree, for the threaded tests (scripts/tsan.sh).
# It cannot share a process with AddressSanitizer, so it is an option of its
# own. A race report fails the test that made it.
if(HALV_SANITIZE_THREAD)
  if(HALV_SANITIZE)
    message(FATAL_ERROR "HALV_SANITIZE_THREAD cannot be combined with HALV_SANITIZE")
  endif()
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
endif()

# RapidJSON's stack adds an offset to its null pointer before its first
# allocation (undefined, though harmless), which clang's check reports. The
# code that includes RapidJSON (the client and the tests) is built without that
# one check; the toolkit and the kernel keep it.
set(HALV_SANITIZE_JSON_OPTIONS)
if(HALV_SANITIZE AND CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  set(HALV_SANITIZE_JSON_OPTIONS -fno-sanitize=pointer-overflow)
endif()
