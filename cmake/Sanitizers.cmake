# AddressSanitizer and UndefinedBehaviorSanitizer for the whole tree (not for
# the prebuilt libcurl). Any report ends the process, so a test that triggers
# one fails.
if(HALV_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=all
                      -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined -fno-sanitize-recover=all)
endif()
