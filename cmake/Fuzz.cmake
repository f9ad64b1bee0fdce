# The fuzz build (clang only): the toolkit carries libFuzzer's coverage
# instrumentation and AddressSanitizer and UndefinedBehaviorSanitizer, so that
# a finding inside the toolkit is caught as well as one in a target. Each
# target is linked with libFuzzer's driver. Any sanitizer report aborts.
# The toolkit calls the slots of its method tables through generic function
# types (an object as void *), which clang's function check reports on every
# secret-key call; that check is left out, every other one stays.
set(HALV_FUZZ_SANITIZERS -fsanitize=address,undefined -fno-sanitize=function -fno-sanitize-recover=all
    -fno-omit-frame-pointer)
target_compile_options(toolkit PRIVATE -fsanitize=fuzzer-no-link ${HALV_FUZZ_SANITIZERS})
# Readers that bound costly work by what their input asks for (key derivation
# rounds) clamp it in this build only, and only in a program that links the
# fuzz targets' support object: the tests of a tree that builds both keep the
# toolkit's real behaviour.
target_compile_definitions(toolkit PRIVATE FUZZING_BUILD_MODE_UNSAFE_FOR_PRODUCTION)
add_library(halv_fuzz_support OBJECT ${CMAKE_SOURCE_DIR}/fuzz/support/clamp_kdf_rounds.cpp)
halv_warnings(halv_fuzz_support)
# The kernel is arithmetic and ciphers but for the few readers of outside
# bytes below: coverage of a multiplication's carries guides no fuzzer, and
# the counters and comparison hooks in its inner loops made every test of
# this tree that computes (primes, modular powers, curve points) run five to
# eight times slower. The kernel keeps both sanitizers everywhere; coverage
# goes to its readers only.
target_compile_options(crypto_kernel PRIVATE ${HALV_FUZZ_SANITIZERS})
target_compile_options(crypto_kernel_objects PRIVATE ${HALV_FUZZ_SANITIZERS})
set_source_files_properties(
  ${CMAKE_SOURCE_DIR}/crypto_kernel/core/der_codec.cpp ${CMAKE_SOURCE_DIR}/crypto_kernel/sig/sig_value.cpp
  ${CMAKE_SOURCE_DIR}/crypto_kernel/ec/ec_point_octets.cpp
  TARGET_DIRECTORY crypto_kernel_objects PROPERTIES COMPILE_OPTIONS -fsanitize=fuzzer-no-link)
# whatever links the instrumented toolkit (the program too) needs the runtimes
target_link_options(toolkit INTERFACE -fsanitize=fuzzer-no-link ${HALV_FUZZ_SANITIZERS})
target_link_options(crypto_kernel INTERFACE -fsanitize=fuzzer-no-link ${HALV_FUZZ_SANITIZERS})
target_link_options(crypto_kernel_objects INTERFACE -fsanitize=fuzzer-no-link ${HALV_FUZZ_SANITIZERS})

function(halv_fuzz_target name source)
  add_executable(${name} ${source})
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR})
  target_compile_options(${name} PRIVATE -fsanitize=fuzzer ${HALV_FUZZ_SANITIZERS})
  target_link_options(${name} PRIVATE -fsanitize=fuzzer ${HALV_FUZZ_SANITIZERS})
  target_link_libraries(${name} PRIVATE toolkit halv_fuzz_support)
endfunction()
