# Build settings the test build uses in place of deployment values.
set(ZEPHRA_DEVELOPER_CODE "zt00000000000-tst1111111111-tst222222222-tst33333333" CACHE STRING "")
