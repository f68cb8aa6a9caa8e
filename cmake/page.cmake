# The page: TypeScript modules in web/src, bundled with esbuild into the build
# tree's resource folder (build/resources/static/main.js and style.css) beside
# copies of web/static and web/templates. That folder is what the build-tree
# executable, the tests and `cmake --install` use.
#
# npm packages (bundler, type checker, editor, terminal, browser-test driver)
# come from web/package-lock.json and live in build/page/node_modules, never in
# the source tree; `npm ci` runs again whenever the lockfile changes.

find_program(VINTREL_NODE node REQUIRED)
find_program(VINTREL_NPM npm REQUIRED)

set(VINTREL_PAGE_DIR ${CMAKE_BINARY_DIR}/page)
set(VINTREL_NODE_MODULES ${VINTREL_PAGE_DIR}/node_modules)
set(VINTREL_BUILD_RESOURCE_DIR ${CMAKE_BINARY_DIR}/resources)
set(VINTREL_WEB_DIR ${CMAKE_SOURCE_DIR}/web)

# Type-check configuration: the source tree's tsconfig with module lookup
# pointed at the build tree's node_modules.
file(MAKE_DIRECTORY ${VINTREL_PAGE_DIR})
file(WRITE ${VINTREL_PAGE_DIR}/tsconfig.json.in "{
  \"extends\": \"${VINTREL_WEB_DIR}/tsconfig.json\",
  \"compilerOptions\": {
    \"baseUrl\": \"${VINTREL_PAGE_DIR}\",
    \"paths\": { \"*\": [\"node_modules/*\"] },
    \"typeRoots\": [\"${VINTREL_NODE_MODULES}/@types\"]
  }
}
")
configure_file(${VINTREL_PAGE_DIR}/tsconfig.json.in ${VINTREL_PAGE_DIR}/tsconfig.json COPYONLY)
# The same for the DOM-free modules' configuration (no DOM library: a module
# listed there that touches the page's document does not compile).
file(WRITE ${VINTREL_PAGE_DIR}/tsconfig.pure.json.in "{
  \"extends\": \"${VINTREL_WEB_DIR}/tsconfig.pure.json\",
  \"compilerOptions\": {
    \"baseUrl\": \"${VINTREL_PAGE_DIR}\",
    \"paths\": { \"*\": [\"node_modules/*\"] },
    \"typeRoots\": [\"${VINTREL_NODE_MODULES}/@types\"]
  }
}
")
configure_file(${VINTREL_PAGE_DIR}/tsconfig.pure.json.in ${VINTREL_PAGE_DIR}/tsconfig.pure.json COPYONLY)

# npm writes node_modules/.package-lock.json on every install: the stamp.
add_custom_command(
  OUTPUT ${VINTREL_NODE_MODULES}/.package-lock.json
  COMMAND ${CMAKE_COMMAND} -E copy ${VINTREL_WEB_DIR}/package.json ${VINTREL_WEB_DIR}/package-lock.json ${VINTREL_PAGE_DIR}
  COMMAND ${CMAKE_COMMAND} -E env PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1
          ${VINTREL_NPM} ci --no-audit --no-fund --loglevel=error --prefix ${VINTREL_PAGE_DIR}
  DEPENDS ${VINTREL_WEB_DIR}/package.json ${VINTREL_WEB_DIR}/package-lock.json
  COMMENT "Installing the page's npm packages"
  VERBATIM)

file(GLOB_RECURSE VINTREL_PAGE_SOURCES CONFIGURE_DEPENDS ${VINTREL_WEB_DIR}/src/*)
add_custom_command(
  OUTPUT ${VINTREL_BUILD_RESOURCE_DIR}/static/main.js ${VINTREL_BUILD_RESOURCE_DIR}/static/style.css
         ${VINTREL_BUILD_RESOURCE_DIR}/static/licenses.txt ${VINTREL_BUILD_RESOURCE_DIR}/static/main.js.gz
         ${VINTREL_BUILD_RESOURCE_DIR}/static/style.css.gz
  COMMAND ${VINTREL_NODE} ${VINTREL_WEB_DIR}/build.mjs ${VINTREL_NODE_MODULES} ${VINTREL_BUILD_RESOURCE_DIR}/static
  DEPENDS ${VINTREL_PAGE_SOURCES} ${VINTREL_WEB_DIR}/build.mjs ${VINTREL_NODE_MODULES}/.package-lock.json
  COMMENT "Bundling the page"
  VERBATIM)

file(GLOB_RECURSE VINTREL_PAGE_ASSETS CONFIGURE_DEPENDS ${VINTREL_WEB_DIR}/static/* ${VINTREL_WEB_DIR}/templates/*)
add_custom_command(
  OUTPUT ${VINTREL_PAGE_DIR}/assets.stamp
  COMMAND ${CMAKE_COMMAND} -E copy_directory ${VINTREL_WEB_DIR}/static ${VINTREL_BUILD_RESOURCE_DIR}/static
  COMMAND ${CMAKE_COMMAND} -E copy_directory ${VINTREL_WEB_DIR}/templates ${VINTREL_BUILD_RESOURCE_DIR}/templates
  COMMAND ${CMAKE_COMMAND} -E touch ${VINTREL_PAGE_DIR}/assets.stamp
  DEPENDS ${VINTREL_PAGE_ASSETS}
  COMMENT "Copying the page's assets"
  VERBATIM)

add_custom_target(vintrel_page ALL
  DEPENDS ${VINTREL_BUILD_RESOURCE_DIR}/static/main.js ${VINTREL_PAGE_DIR}/assets.stamp)

