# The page build: runs the page's own build (npm, in web/) whenever its
# sources change and writes the result to VELTRANO_PAGE_DIST in this build
# tree, from which src/app embeds it. The page modules come from
# scripts/setup.sh (npm ci).
find_program(VELTRANO_NPM npm REQUIRED)
set(page_folder ${PROJECT_SOURCE_DIR}/web)
set(VELTRANO_PAGE_DIST ${CMAKE_BINARY_DIR}/web/dist)
set(VELTRANO_PAGE_STAMP ${CMAKE_BINARY_DIR}/web/dist.stamp)

file(GLOB_RECURSE page_sources CONFIGURE_DEPENDS ${page_folder}/src/* ${page_folder}/public/*)
list(FILTER page_sources EXCLUDE REGEX "\\.test\\.ts$")
add_custom_command(OUTPUT ${VELTRANO_PAGE_STAMP}
  # The maker's settings reach the page from the same cache values as the native side.
  COMMAND ${CMAKE_COMMAND} -E env VELTRANO_PAGE_OUT=${VELTRANO_PAGE_DIST}
          VELTRANO_VERSION=${PROJECT_VERSION}
          VELTRANO_COPYRIGHT_OWNER=${VELTRANO_COPYRIGHT_OWNER}
          VELTRANO_WEB_DOMAIN=${VELTRANO_WEB_DOMAIN}
          ${VELTRANO_NPM} run --silent build
  COMMAND ${CMAKE_COMMAND} -E touch ${VELTRANO_PAGE_STAMP}
  WORKING_DIRECTORY ${page_folder}
  DEPENDS ${page_sources} ${page_folder}/index.html ${page_folder}/vite.config.ts ${page_folder}/tsconfig.json
          ${page_folder}/package.json ${page_folder}/package-lock.json ${page_folder}/build-settings.json
  COMMENT "Building the page"
  VERBATIM)
add_custom_target(veltrano_page DEPENDS ${VELTRANO_PAGE_STAMP})
