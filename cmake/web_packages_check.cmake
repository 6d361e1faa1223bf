# cmake -DWEB_DIR=... -P web_packages_check.cmake: stops the build with a clear message when the
# page's packages are not installed (or older than the lock file).
set(marker ${WEB_DIR}/node_modules/.package-lock.json)
if(NOT EXISTS ${marker})
    message(FATAL_ERROR "The page's packages are missing: run scripts/setup (npm ci in web/).")
endif()
if(${WEB_DIR}/package-lock.json IS_NEWER_THAN ${marker})
    message(FATAL_ERROR "web/package-lock.json changed: run scripts/setup (npm ci in web/).")
endif()
