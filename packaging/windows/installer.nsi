; The per-user installer of Mirelo for Windows: no administrator rights, a Start-menu entry,
; 「Mireloビューア」 among Explorer's "Open with" programs for .tif files, and an uninstaller that
; removes everything but the user's own data (%LOCALAPPDATA%\mirelo: settings, log, tile cache).
; makensis -DSTAGE=<installed tree> -DOUTFILE=<setup.exe> -DVERSION=<x.y.z> installer.nsi
; A 64-bit installer for a 64-bit program (and a 64-bit-only Wine).
Target amd64-unicode
SetCompressor /SOLID lzma
RequestExecutionLevel user

!define APP "Mirelo"
!define VIEWER "Mireloビューア"
!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\Mirelo"
!define APP_KEY "Software\Classes\Applications\mirelo.exe"

Name "${VIEWER}"
OutFile "${OUTFILE}"
InstallDir "$LOCALAPPDATA\Programs\Mirelo"
InstallDirRegKey HKCU "${UNINSTALL_KEY}" "InstallLocation"
ShowInstDetails nevershow
ShowUninstDetails nevershow

Page directory
Page instfiles
UninstPage uninstConfirm
UninstPage instfiles

Section "Mirelo"
  SetShellVarContext current
  SetOutPath "$INSTDIR"
  File /r "${STAGE}/*.*"
  WriteUninstaller "$INSTDIR\uninstall.exe"

  CreateShortCut "$SMPROGRAMS\${VIEWER}.lnk" "$INSTDIR\bin\mirelo.exe" "" "$INSTDIR\share\mirelo\icons\00_app.ico"

  ; Offered in "Open with" for GeoTIFF files; the user's own choice of default program is left alone.
  WriteRegStr HKCU "${APP_KEY}" "FriendlyAppName" "${VIEWER}"
  WriteRegStr HKCU "${APP_KEY}\DefaultIcon" "" "$INSTDIR\share\mirelo\icons\00_app.ico"
  WriteRegStr HKCU "${APP_KEY}\shell\open\command" "" '"$INSTDIR\bin\mirelo.exe" "%1"'
  WriteRegStr HKCU "${APP_KEY}\SupportedTypes" ".tif" ""
  WriteRegStr HKCU "${APP_KEY}\SupportedTypes" ".tiff" ""
  WriteRegStr HKCU "Software\Classes\.tif\OpenWithList\mirelo.exe" "" ""
  WriteRegStr HKCU "Software\Classes\.tiff\OpenWithList\mirelo.exe" "" ""

  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayName" "${VIEWER}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "Publisher" "${APP}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayIcon" "$INSTDIR\share\mirelo\icons\00_app.ico"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\uninstall.exe"'
  WriteRegStr HKCU "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\uninstall.exe" /S'
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoModify" 1
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoRepair" 1
SectionEnd

Section "Uninstall"
  SetShellVarContext current
  Delete "$SMPROGRAMS\${VIEWER}.lnk"
  DeleteRegKey HKCU "${APP_KEY}"
  DeleteRegKey HKCU "Software\Classes\.tif\OpenWithList\mirelo.exe"
  DeleteRegKey HKCU "Software\Classes\.tiff\OpenWithList\mirelo.exe"
  DeleteRegKey HKCU "${UNINSTALL_KEY}"
  ; The program's folder only: the user's data lives in %LOCALAPPDATA%\mirelo.
  RMDir /r "$INSTDIR"
SectionEnd
