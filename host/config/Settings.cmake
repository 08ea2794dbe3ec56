# Build settings of the desktop host. Every value can be overridden with -D<NAME>=...
# At run time VELMORA_SERVICE=<origin> points all service addresses at one server
# (see config/Config.cpp).
set(VELMORA_APP_NAME "velmora" CACHE STRING "Product name and window title")
set(VELMORA_APP_ID "app.velmora.desktop" CACHE STRING "Application identifier")
set(VELMORA_VERSION "0.5.8" CACHE STRING "Application version")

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
