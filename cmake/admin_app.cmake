# The administration application (admin/): `npm ci` when node_modules is
# missing, the lockfile changed or node_modules was made under another
# Node.js (cmake/admin_node_modules.cmake, which also refuses a node older
# than package.json's "engines"), then the bundler, producing admin/dist,
# which the program serves under /admin/ from its working directory, with a
# gzip copy of each file that compresses (cmake/gzip_copies.cmake); the
# portal's web/static gets its copies the same way.
# Off by default in the sanitizer, thread-sanitizer and cross builds, which
# test the program and not the browser side.
if(QUELVANO_SANITIZE OR QUELVANO_TSAN OR CMAKE_CROSSCOMPILING)
  set(qv_admin_default OFF)
else()
  set(qv_admin_default ON)
endif()
option(QUELVANO_ADMIN_APP "Build the administration application (admin/dist) with npm" ${qv_admin_default})

if(QUELVANO_ADMIN_APP)
  find_program(NPM_PROGRAM npm REQUIRED)
  set(qv_admin_dir ${CMAKE_SOURCE_DIR}/admin)
  # Runs at every build and is quick when nothing changed; the bundler
  # below runs again only when npm ci rewrote .package-lock.json.
  add_custom_target(admin_node_modules
    COMMAND ${CMAKE_COMMAND} -DDIR=${qv_admin_dir} -DNPM=${NPM_PROGRAM}
            -P ${CMAKE_CURRENT_LIST_DIR}/admin_node_modules.cmake
    BYPRODUCTS ${qv_admin_dir}/node_modules/.package-lock.json
    COMMENT "Checking Node.js and the administration application's npm packages"
    VERBATIM USES_TERMINAL)
  file(GLOB_RECURSE qv_admin_sources CONFIGURE_DEPENDS
       ${qv_admin_dir}/src/*.js ${qv_admin_dir}/src/*.jsx ${qv_admin_dir}/src/*.css)
  add_custom_command(
    OUTPUT ${qv_admin_dir}/dist/index.html
    COMMAND ${NPM_PROGRAM} run --silent build -- --logLevel warn
    COMMAND ${CMAKE_COMMAND} -DDIR=${qv_admin_dir}/dist -P ${CMAKE_CURRENT_LIST_DIR}/gzip_copies.cmake
    DEPENDS ${qv_admin_dir}/node_modules/.package-lock.json ${qv_admin_dir}/index.html
            ${qv_admin_dir}/vite.config.js ${qv_admin_sources}
    WORKING_DIRECTORY ${qv_admin_dir}
    COMMENT "Building the administration application"
    VERBATIM USES_TERMINAL)
  add_custom_target(admin_app ALL DEPENDS ${qv_admin_dir}/dist/index.html)
endif()

# The portal's static files: their gzip copies beside them, rewritten when a
# file changes.
file(GLOB_RECURSE qv_static_sources CONFIGURE_DEPENDS LIST_DIRECTORIES false ${CMAKE_SOURCE_DIR}/web/static/*)
list(FILTER qv_static_sources EXCLUDE REGEX "\\.gz$")
add_custom_command(
  OUTPUT ${CMAKE_BINARY_DIR}/web_static_gzip.stamp
  COMMAND ${CMAKE_COMMAND} -DDIR=${CMAKE_SOURCE_DIR}/web/static -DSTAMP=${CMAKE_BINARY_DIR}/web_static_gzip.stamp
          -P ${CMAKE_CURRENT_LIST_DIR}/gzip_copies.cmake
  DEPENDS ${qv_static_sources} ${CMAKE_CURRENT_LIST_DIR}/gzip_copies.cmake
  COMMENT "Writing gzip copies of web/static"
  VERBATIM)
add_custom_target(static_gzip ALL DEPENDS ${CMAKE_BINARY_DIR}/web_static_gzip.stamp)
