# Fetches DuckDB's C library and its header with npm and checks both archives against the
# pinned digests. Run as: cmake -DDEST=<dir> -P fetch_duckdb.cmake
# The library comes from the Node bindings' platform package, the header from the source
# package of the same engine version: header and library must match.
set(LIB_PACKAGE "@duckdb/node-bindings-linux-x64@1.4.4-r.4")
set(LIB_TARBALL "duckdb-node-bindings-linux-x64-1.4.4-r.4.tgz")
set(LIB_SHA256 "732fac4dc6b8f198870b9c4bb6ddf13544466daca00ad28ba2f1d80de5d7aa4b")
set(HEADER_PACKAGE "duckdb@1.4.4")
set(HEADER_TARBALL "duckdb-1.4.4.tgz")
set(HEADER_SHA256 "5bb967dcbcd517670ba5f169f238fb9d6787e53752c60ebe24386169d76941ed")

if(NOT DEST)
  message(FATAL_ERROR "DEST is required")
endif()
set(work ${DEST}/download)
file(MAKE_DIRECTORY ${work} ${DEST}/include ${DEST}/lib)

foreach(kind LIB HEADER)
  set(tarball ${work}/${${kind}_TARBALL})
  if(EXISTS ${tarball})
    file(SHA256 ${tarball} have)
    if(NOT have STREQUAL ${kind}_SHA256)
      file(REMOVE ${tarball})
    endif()
  endif()
  if(NOT EXISTS ${tarball})
    execute_process(COMMAND npm pack --silent --pack-destination ${work} ${${kind}_PACKAGE}
      RESULT_VARIABLE rc OUTPUT_QUIET)
    if(NOT rc EQUAL 0 OR NOT EXISTS ${tarball})
      message(FATAL_ERROR "npm pack ${${kind}_PACKAGE} failed (${rc})")
    endif()
  endif()
  file(SHA256 ${tarball} have)
  if(NOT have STREQUAL ${kind}_SHA256)
    message(FATAL_ERROR "${${kind}_TARBALL}: digest ${have}, expected ${${kind}_SHA256}")
  endif()
endforeach()

execute_process(COMMAND ${CMAKE_COMMAND} -E tar xzf ${work}/${LIB_TARBALL} package/libduckdb.so
  WORKING_DIRECTORY ${work} RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "unpacking libduckdb.so failed")
endif()
execute_process(COMMAND ${CMAKE_COMMAND} -E tar xzf ${work}/${HEADER_TARBALL} package/src/duckdb/src/include/duckdb.h
  WORKING_DIRECTORY ${work} RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "unpacking duckdb.h failed")
endif()
file(COPY ${work}/package/libduckdb.so DESTINATION ${DEST}/lib)
file(COPY ${work}/package/src/duckdb/src/include/duckdb.h DESTINATION ${DEST}/include)
file(REMOVE_RECURSE ${work}/package)
