; SPDX-License-Identifier: GPL-3.0-or-later
; The Wrenfold installer (NSIS 3, Unicode). Installs for the current user only, without
; administrator rights, into %LOCALAPPDATA%\Programs\Wrenfold.
;   makensis -DVERSION=1.4.0 -DEXE=path\wrenfold.exe -DICON=path\icon.ico [-DWEBVIEW2_LOADER=path] \
;            [-DBACKEND=path\wrenfold-local-backend.exe -DBACKEND_DATA=folder] \
;            [-DLICENSE=path\LICENSE -DCOPYRIGHT=path\copyright] -DOUTFILE=path\wrenfold-setup.exe wrenfold.nsi
; Silent install: wrenfold-setup.exe /S (the sign-in option stays on; /NOAUTOSTART turns it off).
; A 64-bit installer, like the program it installs.
Target amd64-unicode
SetCompressor /SOLID lzma
RequestExecutionLevel user

!include "MUI2.nsh"
!include "FileFunc.nsh"
!include "LogicLib.nsh"

!ifndef VERSION
  !define VERSION "0.0.0"
!endif
!define APP "Wrenfold"
!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\${APP}"
!define RUN_KEY "Software\Microsoft\Windows\CurrentVersion\Run"

Name "${APP}"
OutFile "${OUTFILE}"
InstallDir "$LOCALAPPDATA\Programs\${APP}"
InstallDirRegKey HKCU "Software\${APP}" "InstallDir"
BrandingText "${APP} ${VERSION}"

!define MUI_ICON "${ICON}"
!define MUI_UNICON "${ICON}"
!define MUI_COMPONENTSPAGE_NODESC
!define MUI_FINISHPAGE_RUN "$INSTDIR\wrenfold.exe"
!define MUI_FINISHPAGE_RUN_TEXT "Start ${APP} now"

; The card windows run on the Microsoft Edge WebView2 Runtime, which the program does not bring: when
; it is missing, the finish page says so and links to Microsoft's download page.
!define WEBVIEW2_CLIENT_KEY "SOFTWARE\Microsoft\EdgeUpdate\Clients\{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}"
!define WEBVIEW2_DOWNLOAD_URL "https://developer.microsoft.com/microsoft-edge/webview2/"
Var WebView2Version
Var FinishText
!define MUI_FINISHPAGE_TEXT "$FinishText"
!define MUI_FINISHPAGE_LINK "Download Microsoft Edge WebView2 Runtime"
!define MUI_FINISHPAGE_LINK_LOCATION "${WEBVIEW2_DOWNLOAD_URL}"
!define MUI_PAGE_CUSTOMFUNCTION_PRE FinishPagePre
!define MUI_PAGE_CUSTOMFUNCTION_SHOW FinishPageShow

!insertmacro MUI_PAGE_COMPONENTS
!insertmacro MUI_PAGE_DIRECTORY
!insertmacro MUI_PAGE_INSTFILES
!insertmacro MUI_PAGE_FINISH
!insertmacro MUI_UNPAGE_CONFIRM
!insertmacro MUI_UNPAGE_INSTFILES
!insertmacro MUI_LANGUAGE "English"

VIProductVersion "${VERSION}.0"
VIAddVersionKey "ProductName" "${APP}"
VIAddVersionKey "FileDescription" "${APP} installer"
VIAddVersionKey "FileVersion" "${VERSION}"
VIAddVersionKey "ProductVersion" "${VERSION}"
VIAddVersionKey "LegalCopyright" ""

Section "${APP}" SecMain
  SectionIn RO
  ; A running copy holds wrenfold.exe open: ask it to go first.
  nsExec::Exec 'taskkill /IM wrenfold.exe'
  Sleep 300
  SetOutPath "$INSTDIR"
  File "/oname=wrenfold.exe" "${EXE}"
!ifdef WEBVIEW2_LOADER
  File "/oname=WebView2Loader.dll" "${WEBVIEW2_LOADER}"
!endif
  SetOutPath "$INSTDIR\assets"
  File "/oname=icon.ico" "${ICON}"
!ifdef LICENSE
  ; The licence, and the licences of what the program and the backend are built from.
  SetOutPath "$INSTDIR"
  File "/oname=LICENSE.txt" "${LICENSE}"
  File "/oname=COPYRIGHT.txt" "${COPYRIGHT}"
!endif
!ifdef BACKEND
  ; The local backend, which the program starts for corrections offline, and the data it reads:
  ; backend\scowl (word lists), en-us.lm.bin (language model), en-us and cmudict-en-us.dict (the
  ; recogniser's models), espeak-ng-data. A backend left running holds its executable open.
  nsExec::Exec 'taskkill /F /IM wrenfold-local-backend.exe'
  SetOutPath "$INSTDIR"
  File "/oname=wrenfold-local-backend.exe" "${BACKEND}"
  ; An older layout's files do not linger beside the new ones.
  RMDir /r "$INSTDIR\backend"
  SetOutPath "$INSTDIR\backend"
  File /r /x .staged "${BACKEND_DATA}/*"
!endif
  SetOutPath "$INSTDIR"
  WriteUninstaller "$INSTDIR\uninstall.exe"
  ; The sign-in option below puts it back when chosen. The choice is recorded either way, so that
  ; the program's first start keeps an unchecked option off.
  DeleteRegValue HKCU "${RUN_KEY}" "${APP}"
  WriteRegDWORD HKCU "Software\${APP}" "StartAtLogin" 0
  CreateShortcut "$SMPROGRAMS\${APP}.lnk" "$INSTDIR\wrenfold.exe" "" "$INSTDIR\assets\icon.ico" 0
  WriteRegStr HKCU "Software\${APP}" "InstallDir" "$INSTDIR"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayName" "${APP}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "Publisher" "${APP}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayIcon" "$INSTDIR\assets\icon.ico"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\uninstall.exe"'
  WriteRegStr HKCU "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\uninstall.exe" /S'
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoModify" 1
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoRepair" 1
  ${GetSize} "$INSTDIR" "/S=0K" $0 $1 $2
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "EstimatedSize" $0
SectionEnd

Section "Start ${APP} when I sign in" SecAutostart
  WriteRegStr HKCU "${RUN_KEY}" "${APP}" '"$INSTDIR\wrenfold.exe"'
  WriteRegDWORD HKCU "Software\${APP}" "StartAtLogin" 1
SectionEnd

; $WebView2Version: the installed runtime's version, per machine (the 32-bit registry view, as its
; updater writes it) or per user; empty when it is not installed ("0.0.0.0" is a removed one).
Function FindWebView2Runtime
  SetRegView 32
  ReadRegStr $WebView2Version HKLM "${WEBVIEW2_CLIENT_KEY}" "pv"
  ${If} $WebView2Version == ""
  ${OrIf} $WebView2Version == "0.0.0.0"
    ReadRegStr $WebView2Version HKCU "${WEBVIEW2_CLIENT_KEY}" "pv"
  ${EndIf}
  SetRegView lastused
  ${If} $WebView2Version == "0.0.0.0"
    StrCpy $WebView2Version ""
  ${EndIf}
FunctionEnd

Function FinishPagePre
  Call FindWebView2Runtime
  ${If} $WebView2Version == ""
    StrCpy $FinishText "${APP} has been installed on your computer.$\r$\n$\r$\n${APP} needs Microsoft Edge WebView2 Runtime to show its windows, and it is not installed here. Install it from Microsoft's download page (${WEBVIEW2_DOWNLOAD_URL}) before you start ${APP}."
  ${Else}
    StrCpy $FinishText "${APP} has been installed on your computer."
  ${EndIf}
FunctionEnd

Function FinishPageShow
  ${If} $WebView2Version != ""
    ShowWindow $mui.FinishPage.Link ${SW_HIDE}
  ${EndIf}
FunctionEnd

Function .onInit
  ${GetParameters} $0
  ClearErrors
  ${GetOptions} $0 "/NOAUTOSTART" $1
  IfErrors +2
    SectionSetFlags ${SecAutostart} 0
FunctionEnd

Section "Uninstall"
  nsExec::Exec 'taskkill /IM wrenfold.exe'
  Sleep 300
  DeleteRegValue HKCU "${RUN_KEY}" "${APP}"
  DeleteRegKey HKCU "${UNINSTALL_KEY}"
  DeleteRegKey HKCU "Software\${APP}"
  Delete "$SMPROGRAMS\${APP}.lnk"
  Delete "$INSTDIR\wrenfold.exe"
  Delete "$INSTDIR\WebView2Loader.dll"
  Delete "$INSTDIR\LICENSE.txt"
  Delete "$INSTDIR\COPYRIGHT.txt"
  nsExec::Exec 'taskkill /F /IM wrenfold-local-backend.exe'
  Delete "$INSTDIR\wrenfold-local-backend.exe"
  RMDir /r "$INSTDIR\backend"
  ; The word data the backend compiled from the lists (built again by any later install).
  RMDir /r "$LOCALAPPDATA\Wrenfold\backend\cache"
  Delete "$INSTDIR\assets\icon.ico"
  RMDir "$INSTDIR\assets"
  Delete "$INSTDIR\uninstall.exe"
  RMDir "$INSTDIR"
  ; The user's settings and session in %APPDATA%\Wrenfold stay.
SectionEnd
