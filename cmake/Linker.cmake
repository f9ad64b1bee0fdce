# The test programs, fuzz targets and benchmarks link with lld where it is
# installed: it links the large instrumented programs in a fraction of the
# default linker's time. The shipped program and libraries keep the default
# linker. Called in a folder's CMakeLists.txt before its targets.
find_program(HALV_LLD ld.lld)
macro(halv_test_linker)
  if(HALV_LLD)
    add_link_options(-fuse-ld=lld)
  endif()
endmacro()
