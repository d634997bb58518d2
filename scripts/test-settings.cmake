# Build settings the test build uses in place of deployment values.
# FORCE: a build folder configured before a value was added still picks it up.
set(ZEPHRA_DEVELOPER_CODE "zt00000000000-tst1111111111-tst222222222-tst33333333" CACHE STRING "" FORCE)
# Local crypto test keys.
set(ZEPHRA_LOCAL_FILE_KEY "zephra-test-local-file-key-0123456789abc" CACHE STRING "" FORCE)
set(ZEPHRA_REQUEST_ENCRYPT_KEY_HEX "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff" CACHE STRING "" FORCE)
set(ZEPHRA_DEFAULT_REQUEST_ENCRYPT_KEY_HEX "f0e1d2c3b4a5968778695a4b3c2d1e0ff0e1d2c3b4a5968778695a4b3c2d1e0f" CACHE STRING "" FORCE)

# Network: the API base points at a closed loopback port so that no test ever
# reaches a real host; tests start their own fake back end and pass its URL.
set(ZEPHRA_API_BASE_URL "http://127.0.0.1:9" CACHE STRING "" FORCE)
set(ZEPHRA_LOGTO_ISSUER_BASE "http://127.0.0.1:9/oidc" CACHE STRING "" FORCE)
set(ZEPHRA_LOGTO_CLIENT_ID "zt0test0client0id0000" CACHE STRING "" FORCE)
set(ZEPHRA_UPDATE_BACKEND_URL "http://127.0.0.1:9" CACHE STRING "" FORCE)
set(ZEPHRA_UITARS_API_KEY "tstkey00" CACHE STRING "" FORCE)
set(ZEPHRA_UITARS_A100_BASE_URL "http://127.0.0.1:9" CACHE STRING "" FORCE)
set(ZEPHRA_UITARS_A100_API_KEY "tstA100k" CACHE STRING "" FORCE)
set(ZEPHRA_UITARS_4090_API_KEY "tst4090k" CACHE STRING "" FORCE)
set(ZEPHRA_LEGACY_PROXY_TOKEN "tstprx" CACHE STRING "" FORCE)
# ripgrep download: no real server; every asset's digest is that of the test
# asset the download tests serve (the text "#!/bin/sh\nexec /usr/bin/rg \"$@\"\n").
set(ZEPHRA_RG_DOWNLOAD_HOST "127.0.0.1:9" CACHE STRING "" FORCE)
foreach(_asset WIN LINUX_X64 LINUX_ARM64 MAC_INTEL MAC_ARM)
  set(ZEPHRA_RG_SHA256_${_asset} "f804c3892ed36bf5c09280bbb964e04514584c994a3b831575973bf963f4a312" CACHE STRING "" FORCE)
endforeach()
