@echo off
setlocal enableextensions enabledelayedexpansion
set "ZEPHRA_SETUP=C:\Users\A&B^!%%x^^\updates\zephra-win-x64_Setup.exe"
set "ZEPHRA_LOG=C:\Temp\100%%^\zephra_update_install.log"
rem Setup must not start the app itself: a process it starts inherits the installer's environment.
set "ZEPHRA_SILENT_UPDATE=1"
set "ZEPHRA_REG_KEY=HKCU\Software\Microsoft\Windows\CurrentVersion\Uninstall\{5B2E8C41-7A9D-4F36-9C1E-2D84A0F7B613}}_is1"
set "ZEPHRA_EXE_NAME=Zephra.exe"
echo [%date% %time%] apply update start >> "!ZEPHRA_LOG!"
echo setup=!ZEPHRA_SETUP! >> "!ZEPHRA_LOG!"
"!ZEPHRA_SETUP!" /SILENT /SUPPRESSMSGBOXES /CLOSEAPPLICATIONS
set ERR=!ERRORLEVEL!
echo setup exit=!ERR! >> "!ZEPHRA_LOG!"
rem Silent wait (timeout prints to console even when redirected).
ping -n 3 127.0.0.1 >nul
call :resolve_zephra_app
echo resolved ZEPHRA_APP=!ZEPHRA_APP! >> "!ZEPHRA_LOG!"
if exist "!ZEPHRA_APP!" (
  if !ERR! LEQ 1 (
    echo launch !ZEPHRA_APP! >> "!ZEPHRA_LOG!"
  ) else (
    echo install failed, relaunching the existing app !ZEPHRA_APP! >> "!ZEPHRA_LOG!"
  )
  for %%I in ("!ZEPHRA_APP!") do set "ZEPHRA_DIR=%%~dpI"
  start "" /D "!ZEPHRA_DIR!" "!ZEPHRA_APP!"
) else (
  echo install failed or app missing >> "!ZEPHRA_LOG!"
)
endlocal
goto :eof

:resolve_zephra_app
set "ZEPHRA_APP="
for /f "tokens=2*" %%a in ('reg query "!ZEPHRA_REG_KEY!" /v InstallLocation 2^>nul') do (
  set "ZEPHRA_DIR=%%b"
)
if defined ZEPHRA_DIR (
  set "ZEPHRA_APP=!ZEPHRA_DIR!!ZEPHRA_EXE_NAME!"
  if exist "!ZEPHRA_APP!" goto :eof
)
if defined LOCALAPPDATA (
  set "ZEPHRA_APP=!LOCALAPPDATA!\Programs\Zephra\!ZEPHRA_EXE_NAME!"
)
goto :eof
