# libcurl 7.88.1 from Debian's source package with curl_backend's patches,
# built once and cached outside the build tree (cmake/build-curl.sh).
file(GLOB HALV_CURL_PATCHES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/curl_backend/*.patch)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
             ${CMAKE_SOURCE_DIR}/cmake/build-curl.sh ${HALV_CURL_PATCHES})
execute_process(
  COMMAND bash ${CMAKE_SOURCE_DIR}/cmake/build-curl.sh ${CMAKE_SOURCE_DIR}
          ${CMAKE_BINARY_DIR}/_curl ${HALV_CACHE_DIR}
  OUTPUT_VARIABLE HALV_CURL_OUT
  ERROR_VARIABLE HALV_CURL_ERR
  RESULT_VARIABLE HALV_CURL_RESULT)
if(NOT HALV_CURL_RESULT EQUAL 0)
  message(FATAL_ERROR "Building libcurl failed:\n${HALV_CURL_ERR}")
endif()
string(STRIP "${HALV_CURL_OUT}" HALV_CURL_OUT)
string(REGEX REPLACE ".*\n" "" HALV_CURL_PREFIX "${HALV_CURL_OUT}")
message(STATUS "libcurl: ${HALV_CURL_PREFIX}")

# The archive alone: its TLS record (Curl_ssl_external) comes from the
# project's backend (curl_backend/), which in turn calls into the archive, so
# the two are linked as one group, followed by the toolkit the backend uses.
add_library(halv_curl_archive STATIC IMPORTED GLOBAL)
set_target_properties(halv_curl_archive PROPERTIES
  IMPORTED_LOCATION ${HALV_CURL_PREFIX}/lib/libcurl.a
  INTERFACE_INCLUDE_DIRECTORIES ${HALV_CURL_PREFIX}/include
  INTERFACE_COMPILE_DEFINITIONS CURL_STATICLIB)
set(HALV_CURL_PRIVATE_INCLUDE ${HALV_CURL_PREFIX}/include/curl-private)

add_library(halv_curl INTERFACE)
target_include_directories(halv_curl INTERFACE ${HALV_CURL_PREFIX}/include)
target_compile_definitions(halv_curl INTERFACE CURL_STATICLIB)
target_link_libraries(halv_curl INTERFACE "$<LINK_GROUP:RESCAN,halv_curl_archive,halv_curl_backend>"
                      toolkit Threads::Threads)
add_library(CURL::libcurl ALIAS halv_curl)
