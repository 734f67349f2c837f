# Node packages pinned by a lock file (package.json and package-lock.json in `src`), installed
# into the build folder `dest` by `npm ci` when the lock file changes; never fetched at run time.
# Defines the target `target`, built by default.
function(tovvm_npm_ci target src dest comment)
  add_custom_command(OUTPUT ${dest}/node_modules/.installed
    COMMAND ${CMAKE_COMMAND} -E make_directory ${dest}
    COMMAND ${CMAKE_COMMAND} -E copy ${src}/package.json ${src}/package-lock.json ${dest}/
    COMMAND npm ci --no-audit --no-fund --silent --prefix ${dest}
    COMMAND ${CMAKE_COMMAND} -E touch ${dest}/node_modules/.installed
    DEPENDS ${src}/package.json ${src}/package-lock.json
    COMMENT ${comment})
  add_custom_target(${target} ALL DEPENDS ${dest}/node_modules/.installed)
endfunction()
