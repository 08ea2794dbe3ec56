# Build settings of the desktop host. Every value can be overridden with -D<NAME>=...
# At run time VELMORA_SERVICE=<origin> points all service addresses at one server
# (see config/Config.cpp).
set(VELMORA_APP_NAME "velmora" CACHE STRING "Product name and window title")
set(VELMORA_APP_ID "app.velmora.desktop" CACHE STRING "Application identifier")
set(VELMORA_VERSION "0.5.8" CACHE STRING "Application version")
set(VELMORA_RELEASE_DATE "2026-12-01" CACHE STRING "Release date of this version (YYYY-MM-DD), for the package's metadata")

set(VELMORA_API_BASE "https://api.velmora.app/" CACHE STRING "Service API base URL (ends with /)")
set(VELMORA_EVENTS_URL "wss://api.velmora.app/events/ws/connect" CACHE STRING "Event channel URL")
set(VELMORA_MEDIA_BASE "https://media.velmora.app" CACHE STRING "Avatar and banner origin")
set(VELMORA_PROXY_BASE "https://img.velmora.app/" CACHE STRING "Image proxy prefix")
set(VELMORA_SITE_URL "https://velmora.app" CACHE STRING "Public site origin")
set(VELMORA_SHORT_SITE_URL "https://velm.app" CACHE STRING "Short site origin")
set(VELMORA_SECONDARY_SOURCE "alt.velmora.app" CACHE STRING "Secondary video source name")

set(VELMORA_DISCORD_APP_ID "1234567890123456789" CACHE STRING "Discord application id (19 digits)")
set(VELMORA_DISCORD_LARGE_TEXT "Velmora" CACHE STRING "Hover text of the Discord activity image")

set(VELMORA_UPDATE_ENDPOINT "https://update.velmora.app/pcapp/{{target}}/{{arch}}/manifest.json" CACHE STRING "Update manifest URL template")
set(VELMORA_UPDATE_PUBKEY "" CACHE STRING "Base64 of the minisign public key that update packages are verified against")

# Development and test builds verify updates against a key made at the first
# build and kept in the build folder (never committed); its secret half signs the
# test packages. Release builds pass -DVELMORA_UPDATE_PUBKEY=<Base64 of the
# release key's minisign public key file>.
set(VELMORA_DEV_UPDATE_KEY "")
if(VELMORA_UPDATE_PUBKEY STREQUAL "")
  find_program(VELMORA_MINISIGN minisign)
  set(dev_key_dir "${CMAKE_BINARY_DIR}/update-key")
  if(VELMORA_MINISIGN)
    if(NOT EXISTS "${dev_key_dir}/update.pub" OR NOT EXISTS "${dev_key_dir}/update.key")
      file(MAKE_DIRECTORY "${dev_key_dir}")
      file(CHMOD "${dev_key_dir}" DIRECTORY_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE)
      file(REMOVE "${dev_key_dir}/update.pub" "${dev_key_dir}/update.key")
      execute_process(COMMAND "${VELMORA_MINISIGN}" -G -W -p update.pub -s update.key
        WORKING_DIRECTORY "${dev_key_dir}" RESULT_VARIABLE key_rc OUTPUT_QUIET ERROR_QUIET)
      if(NOT key_rc EQUAL 0)
        message(FATAL_ERROR "minisign could not make the development update key in ${dev_key_dir}")
      endif()
      message(STATUS "Made the development update key in ${dev_key_dir}")
    endif()
    execute_process(COMMAND base64 -w0 "${dev_key_dir}/update.pub" OUTPUT_VARIABLE dev_pub RESULT_VARIABLE b64_rc)
    if(NOT b64_rc EQUAL 0)
      message(FATAL_ERROR "cannot read ${dev_key_dir}/update.pub")
    endif()
    # A plain variable: the cache entry stays empty, so the key never leaks into a release setting.
    set(VELMORA_UPDATE_PUBKEY "${dev_pub}")
    set(VELMORA_DEV_UPDATE_KEY "${dev_key_dir}/update.key")
  else()
    message(WARNING "minisign is missing and VELMORA_UPDATE_PUBKEY is empty: this build installs no updates")
  endif()
endif()
