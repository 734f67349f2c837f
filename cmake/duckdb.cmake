# duckdb::duckdb: DuckDB's C library and header (version 1.4.4), fetched with npm into the build
# folder by fetch_duckdb.cmake when first needed.
set(DUCKDB_DIR ${PROJECT_BINARY_DIR}/duckdb)
file(MAKE_DIRECTORY ${DUCKDB_DIR}/include ${DUCKDB_DIR}/lib)
add_custom_command(
  OUTPUT ${DUCKDB_DIR}/lib/libduckdb.so ${DUCKDB_DIR}/include/duckdb.h
  COMMAND ${CMAKE_COMMAND} -DDEST=${DUCKDB_DIR} -P ${CMAKE_CURRENT_LIST_DIR}/fetch_duckdb.cmake
  DEPENDS ${CMAKE_CURRENT_LIST_DIR}/fetch_duckdb.cmake
  COMMENT "Fetching DuckDB 1.4.4 (library and header) with npm")
add_custom_target(duckdb_fetch DEPENDS ${DUCKDB_DIR}/lib/libduckdb.so ${DUCKDB_DIR}/include/duckdb.h)
add_library(duckdb::duckdb SHARED IMPORTED GLOBAL)
set_target_properties(duckdb::duckdb PROPERTIES
  IMPORTED_LOCATION ${DUCKDB_DIR}/lib/libduckdb.so
  IMPORTED_SONAME libduckdb.so
  INTERFACE_INCLUDE_DIRECTORIES ${DUCKDB_DIR}/include)
add_dependencies(duckdb::duckdb duckdb_fetch)
