# Deployment and build settings. Each is a cache variable with a documented
# default and ends up in the generated header <zephra/build_config.h>.
# Secrets (keys, access codes, tokens) default to empty: nothing secret is
# written in a source file. Supply them at configure time, e.g.
#   cmake -DZEPHRA_DEVELOPER_CODE=... -B build
# The test build passes test values (scripts/test.sh).

macro(zephra_setting name default type doc)
  set(${name} "${default}" CACHE ${type} "${doc}")
endmacro()

# --- application ---------------------------------------------------------
zephra_setting(ZEPHRA_APP_VERSION "${PROJECT_VERSION}" STRING "Application version X.Y.Z")

# --- agent switches ------------------------------------------------------
zephra_setting(ZEPHRA_ENABLE_AGENT_LOG ON BOOL "Agent debug log may write (developer mode only)")
zephra_setting(ZEPHRA_DEBUG_API_INPUT ON BOOL "Turn loop dumps model input to the console (developer or dev mode only)")
zephra_setting(ZEPHRA_ENABLE_FINISH_JUDGE OFF BOOL "Run the completion check before accepting a final answer")
zephra_setting(ZEPHRA_ENABLE_A11Y_TEXT OFF BOOL "Attach focused-window text after desktop actions")

# --- secrets (no defaults in source) -------------------------------------
zephra_setting(ZEPHRA_DEVELOPER_CODE "" STRING "Developer access code (52 characters, four parts joined by '-')")

# --- local crypto (secrets; empty by default) ------------------------------
# Key of the local file scrambler: exactly 40 ASCII characters. It must never
# change between versions, or earlier conversation files cannot be read back.
zephra_setting(ZEPHRA_LOCAL_FILE_KEY "" STRING "Local file scrambling key (40 ASCII characters)")
# Key of the encrypted request/response body envelope shared with the back end:
# 64 hexadecimal characters. When blank, the default below is used.
zephra_setting(ZEPHRA_REQUEST_ENCRYPT_KEY_HEX "" STRING "Body envelope key (64 hex characters)")
zephra_setting(ZEPHRA_DEFAULT_REQUEST_ENCRYPT_KEY_HEX "" STRING "Fallback body envelope key (64 hex characters)")

# --- network (endpoints, limits, keys) -----------------------------------
# Base URLs are given without a trailing "/" (any are removed at start-up).
zephra_setting(ZEPHRA_API_BASE_URL "" STRING "HTTPS base URL of the Ovik back end's REST API (scheme and host)")
zephra_setting(ZEPHRA_LOGTO_ISSUER_BASE "" STRING "HTTPS base URL of the OIDC issuer")
zephra_setting(ZEPHRA_LOGTO_CLIENT_ID "" STRING "OIDC client id (21 lower-case letters and digits)")
zephra_setting(ZEPHRA_UPDATE_BACKEND_URL "" STRING "HTTPS base URL of the update server")
zephra_setting(ZEPHRA_UITARS_A100_BASE_URL "http://127.0.0.1:8005" STRING "Base URL of the A100 GUI-agent model server (without /v1)")
zephra_setting(ZEPHRA_UITARS_4090_HOST "127.0.0.1" STRING "Address of the self-hosted GUI-agent model server (port 8003, plain HTTP)")
# secrets: empty unless supplied with the build
zephra_setting(ZEPHRA_UITARS_API_KEY "" STRING "Placeholder API key of the GUI-agent model server (8 characters)")
zephra_setting(ZEPHRA_UITARS_A100_API_KEY "" STRING "API key of the A100 GUI-agent model server (blank: the placeholder key)")
zephra_setting(ZEPHRA_UITARS_4090_API_KEY "" STRING "API key of the 4090 GUI-agent model server (blank: the placeholder key)")
zephra_setting(ZEPHRA_LEGACY_PROXY_TOKEN "" STRING "Bearer token of the former LLM proxy (6 lower-case letters)")
zephra_setting(ZEPHRA_REQUEST_ENCRYPT ON BOOL "Wrap JSON object bodies of back-end requests in the encrypted envelope")
if(ZEPHRA_REQUEST_ENCRYPT)
  set(ZEPHRA_REQUEST_ENCRYPT_VALUE true)
else()
  set(ZEPHRA_REQUEST_ENCRYPT_VALUE false)
endif()

# --- code search: private ripgrep copy -------------------------------------
# The copy is fetched from https://<host>/tools/ripgrep/latest/<asset> and
# accepted only when its SHA-256 digest equals the one given here for that
# asset (64 hex digits; an empty digest rejects every download of the asset).
zephra_setting(ZEPHRA_RG_DOWNLOAD_HOST "" STRING "Host (and optional port) of the ripgrep download server")
zephra_setting(ZEPHRA_RG_SHA256_WIN "" STRING "SHA-256 of the asset rg-win.exe")
zephra_setting(ZEPHRA_RG_SHA256_LINUX_X64 "" STRING "SHA-256 of the asset rg-linux-x64")
zephra_setting(ZEPHRA_RG_SHA256_LINUX_ARM64 "" STRING "SHA-256 of the asset rg-linux-arm64")
zephra_setting(ZEPHRA_RG_SHA256_MAC_INTEL "" STRING "SHA-256 of the asset rg-mac-intel")
zephra_setting(ZEPHRA_RG_SHA256_MAC_ARM "" STRING "SHA-256 of the asset rg-mac-arm")

foreach(_b ZEPHRA_ENABLE_AGENT_LOG ZEPHRA_DEBUG_API_INPUT ZEPHRA_ENABLE_FINISH_JUDGE ZEPHRA_ENABLE_A11Y_TEXT)
  if(${_b})
    set(${_b}_VALUE true)
  else()
    set(${_b}_VALUE false)
  endif()
endforeach()

set(ZEPHRA_GENERATED_INCLUDE_DIR "${CMAKE_BINARY_DIR}/generated")
configure_file(${CMAKE_SOURCE_DIR}/cmake/build_config.h.in
               ${ZEPHRA_GENERATED_INCLUDE_DIR}/zephra/build_config.h @ONLY)

# --- agent prompt texts (src/app/agents/prompts/) --------------------------
include(${CMAKE_CURRENT_LIST_DIR}/AgentPrompts.cmake)
