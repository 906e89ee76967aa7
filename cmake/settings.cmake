# Build settings: the one place where the platform's names are chosen.
set(VELTO_PANEL_HOST "app.velto.io" CACHE STRING "Host of the panel's page and of the platform's web origin")
set(VELTO_PLATFORM_DOMAIN "velto.io" CACHE STRING "The platform's domain; every subdomain is admitted by the capability")
set(VELTO_SECOND_HOST "kemo.velto.io" CACHE STRING "Second host of the platform named by the capability")
set(VELTO_UPDATE_KEYRING "/usr/share/keyrings/velto-update-publisher.gpg" CACHE STRING
    "OpenPGP public keyring whose keys are trusted to sign installers")
set(VELTO_UPDATE_FINGERPRINT "" CACHE STRING
    "Optional fingerprint that an installer signature must come from (empty: any key of the keyring)")
set(VELTO_UPDATE_SIGNER "Velto" CACHE STRING
    "Name of the Authenticode signer (its certificate's simple display name) trusted to sign Windows installers")

# The product's name and version: the application's configuration and, on Windows, the
# executable's version block take them from here, so the two always agree.
set(VELTO_PRODUCT_NAME "Velto-mirel-desk")
set(VELTO_VERSION "1.0.0")

configure_file(${CMAKE_CURRENT_LIST_DIR}/settings.h.in ${CMAKE_BINARY_DIR}/generated/velto/settings.h @ONLY)
add_library(velto_settings INTERFACE)
target_include_directories(velto_settings INTERFACE ${CMAKE_BINARY_DIR}/generated)
