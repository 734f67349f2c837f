# tovvm_unity_build(<target> <files per unit>): compiles the target's .cpp files a few at a time as
# one translation unit each, so Asio, Beast and the rest are parsed and instantiated once per unit
# instead of once per file (about a third of the compile time).
#
# Files are dealt out round-robin in path order, so neighbours (the same folder, the same
# namespace, often the same little helpers in anonymous namespaces) land in different units.
# A name that still clashes is a compile error, never a silent change: rename it or give the
# helper one home. -DTOVVM_UNITY_BUILD=OFF builds file by file (quicker edit-compile rounds).
# Release trees (the benches) stay file by file unless asked: their code is what it always was.
if(CMAKE_BUILD_TYPE STREQUAL "Debug")
  option(TOVVM_UNITY_BUILD "Compile several source files as one translation unit" ON)
else()
  option(TOVVM_UNITY_BUILD "Compile several source files as one translation unit" OFF)
endif()

function(tovvm_unity_build target per_unit)
  if(NOT TOVVM_UNITY_BUILD)
    return()
  endif()
  get_target_property(sources ${target} SOURCES)
  list(FILTER sources INCLUDE REGEX "\\.cpp$")
  list(SORT sources)
  list(LENGTH sources count)
  math(EXPR units "(${count} + ${per_unit} - 1) / ${per_unit}")
  if(units LESS 1)
    return()
  endif()
  set(i 0)
  foreach(src ${sources})
    math(EXPR unit "${i} % ${units}")
    set_source_files_properties(${src} TARGET_DIRECTORY ${target} PROPERTIES UNITY_GROUP "${target}_${unit}")
    math(EXPR i "${i} + 1")
  endforeach()
  set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_MODE GROUP)
  # g++ takes the included .cpp files for headers and warns of every anonymous-namespace type
  # used in a type of another; within one program that is what those types are for.
  target_compile_options(${target} PRIVATE $<$<CXX_COMPILER_ID:GNU>:-Wno-subobject-linkage>)
endfunction()
