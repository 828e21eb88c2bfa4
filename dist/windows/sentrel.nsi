; The 64-bit installer of sentrel: copies the programs of the ZIP to Program Files\sentrel,
; adds a Start menu folder and an entry under Apps (uninstall), and registers the monitor as a
; service when asked. Made by cmake/windows-installer.cmake:
;   makensis -DVERSION=1.0.0 -DSOURCE=<the ZIP's files> -DOUTFILE=<installer> sentrel.nsi
;
; Silent use (an administrator's prompt):
;   sentrel-VERSION-win64.exe /S [/SERVICE=NAME /DATABASE=C:\path\monitor.db /SECONDS=60]
;       [/D=C:\other folder]
;   "C:\Program Files\sentrel\uninstall.exe" /S
; /SERVICE registers the service NAME for the database (which must exist) in its own folder
; (its data directory) with sentrel.exe --install-service, and starts it. An upgrade keeps the
; service of the earlier install (stopped while its programs are replaced). The uninstaller
; removes that service, and only the files the installer put there.

Target amd64-unicode
ManifestDPIAware true
SetCompressor /SOLID lzma

!include "MUI2.nsh"
!include "LogicLib.nsh"
!include "FileFunc.nsh"
!include "nsDialogs.nsh"

!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\sentrel"

Name "sentrel ${VERSION}"
OutFile "${OUTFILE}"
InstallDir "$PROGRAMFILES64\sentrel"
InstallDirRegKey HKLM "${UNINSTALL_KEY}" "InstallLocation"
RequestExecutionLevel admin

Var ServiceName
Var Database
Var Seconds
Var ServiceNameField
Var DatabaseField
Var SecondsField

!define MUI_ABORTWARNING
!insertmacro MUI_PAGE_DIRECTORY
Page custom ServicePage ServicePageLeave
!insertmacro MUI_PAGE_INSTFILES
!insertmacro MUI_UNPAGE_CONFIRM
!insertmacro MUI_UNPAGE_INSTFILES
!insertmacro MUI_LANGUAGE "English"

Function .onInit
  SetShellVarContext all
  StrCpy $Seconds "60"
  ${GetParameters} $R0
  Call ReadOptions
FunctionEnd

; /SERVICE=, /DATABASE= and /SECONDS= of the command line $R0, each given as it may be:
; /DATABASE="C:\monitor data\monitor.db", or the whole option in quotes, as programs that
; quote an argument with a blank write it.
Function ReadOptions
  StrCpy $R3 ""
  StrCpy $R4 0
  StrCpy $R5 0
  ${Do}
    StrCpy $R6 $R0 1 $R5
    ${If} $R6 == ""
      Call TakeOption
      ${Break}
    ${ElseIf} $R6 == "$\""
      IntOp $R4 1 - $R4
    ${ElseIf} $R6 == " "
    ${AndIf} $R4 == 0
      Call TakeOption
    ${Else}
      StrCpy $R3 "$R3$R6"
    ${EndIf}
    IntOp $R5 $R5 + 1
  ${Loop}
FunctionEnd

Function TakeOption
  StrCpy $R7 $R3 9
  StrCpy $R8 $R3 10
  ${If} $R7 == "/SERVICE="
    StrCpy $ServiceName $R3 "" 9
  ${ElseIf} $R7 == "/SECONDS="
    StrCpy $Seconds $R3 "" 9
  ${ElseIf} $R8 == "/DATABASE="
    StrCpy $Database $R3 "" 10
  ${EndIf}
  StrCpy $R3 ""
FunctionEnd

; The page that offers the service: left empty, none is registered.
Function ServicePage
  !insertmacro MUI_HEADER_TEXT "Run as a service" "Optional: sentrel as a Windows service, started with Windows"
  nsDialogs::Create 1018
  Pop $0
  ${NSD_CreateLabel} 0 0 100% 24u "To run the monitor unattended, name the service and the monitoring database (made with sentrel-admin init; its folder is the data directory, with notes.conf and the command files). Leave the name empty for none."
  Pop $0
  ${NSD_CreateLabel} 0 32u 30% 12u "Service name"
  Pop $0
  ${NSD_CreateText} 32% 30u 68% 12u "$ServiceName"
  Pop $ServiceNameField
  ${NSD_CreateLabel} 0 50u 30% 12u "Database (full path)"
  Pop $0
  ${NSD_CreateText} 32% 48u 68% 12u "$Database"
  Pop $DatabaseField
  ${NSD_CreateLabel} 0 68u 30% 12u "Seconds between checks"
  Pop $0
  ${NSD_CreateNumber} 32% 66u 20% 12u "$Seconds"
  Pop $SecondsField
  nsDialogs::Show
FunctionEnd

Function ServicePageLeave
  ${NSD_GetText} $ServiceNameField $ServiceName
  ${NSD_GetText} $DatabaseField $Database
  ${NSD_GetText} $SecondsField $Seconds
FunctionEnd

; Whether $0 holds a double quote, which would end an argument of the command line early.
Function HasQuote
  StrCpy $1 0
  StrCpy $2 0
  ${Do}
    StrCpy $3 $0 1 $1
    ${If} $3 == ""
      ${Break}
    ${EndIf}
    ${If} $3 == "$\""
      StrCpy $2 1
      ${Break}
    ${EndIf}
    IntOp $1 $1 + 1
  ${Loop}
FunctionEnd

Section "sentrel"
  SetOutPath "$INSTDIR"
  ; An upgrade: the service of the earlier install stops while its programs are replaced,
  ; and is registered again below.
  ReadRegStr $R1 HKLM "${UNINSTALL_KEY}" "ServiceName"
  ${If} $R1 != ""
  ${AndIf} ${FileExists} "$INSTDIR\sentrel.exe"
    ${If} $ServiceName == ""
      ReadRegStr $ServiceName HKLM "${UNINSTALL_KEY}" "ServiceName"
      ReadRegStr $Database HKLM "${UNINSTALL_KEY}" "ServiceDatabase"
      ReadRegStr $Seconds HKLM "${UNINSTALL_KEY}" "ServiceSeconds"
    ${EndIf}
    nsExec::ExecToLog '"$INSTDIR\sentrel.exe" --remove-service "$R1"'
    Pop $0
    DeleteRegValue HKLM "${UNINSTALL_KEY}" "ServiceName"
  ${EndIf}

  File "${SOURCE}\sentrel.exe"
  File "${SOURCE}\sentrel-admin.exe"
  File "${SOURCE}\notes-sim.exe"
  File "${SOURCE}\demo.cmd"
  File "${SOURCE}\README-windows.txt"
  SetOutPath "$INSTDIR\doc"
  File "${SOURCE}\doc\sentrel.txt"
  File "${SOURCE}\doc\sentrel-admin.txt"
  File "${SOURCE}\doc\notes-sim.txt"
  SetOutPath "$INSTDIR"
  WriteUninstaller "$INSTDIR\uninstall.exe"

  CreateDirectory "$SMPROGRAMS\sentrel"
  CreateShortcut "$SMPROGRAMS\sentrel\sentrel command prompt.lnk" "$SYSDIR\cmd.exe" '/k cd /d "$INSTDIR"'
  CreateShortcut "$SMPROGRAMS\sentrel\README-windows.lnk" "$INSTDIR\README-windows.txt"
  CreateShortcut "$SMPROGRAMS\sentrel\Uninstall sentrel.lnk" "$INSTDIR\uninstall.exe"

  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayName" "sentrel ${VERSION}"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "Publisher" "sentrel"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\uninstall.exe"'
  WriteRegStr HKLM "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\uninstall.exe" /S'
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "NoModify" 1
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "NoRepair" 1

  ${If} $ServiceName != ""
    StrCpy $0 "$ServiceName$Database$Seconds"
    Call HasQuote
    ${If} $2 == 1
      DetailPrint "A service name or database path cannot hold a double quote: no service registered"
      SetErrorLevel 2
      Return
    ${EndIf}
    ; The database's folder is the service's data directory.
    ${GetParent} "$Database" $R2
    System::Call 'kernel32::SetEnvironmentVariable(t "NOTES_DATA", t "$R2")'
    nsExec::ExecToLog '"$INSTDIR\sentrel.exe" --install-service "$ServiceName" "$Database" "$Seconds"'
    Pop $0
    ${If} $0 == 0
      WriteRegStr HKLM "${UNINSTALL_KEY}" "ServiceName" "$ServiceName"
      WriteRegStr HKLM "${UNINSTALL_KEY}" "ServiceDatabase" "$Database"
      WriteRegStr HKLM "${UNINSTALL_KEY}" "ServiceSeconds" "$Seconds"
      nsExec::ExecToLog '"$SYSDIR\sc.exe" start "$ServiceName"'
      Pop $0
    ${Else}
      DetailPrint "The service was not registered (sentrel.exe --install-service: $0)"
      MessageBox MB_OK|MB_ICONEXCLAMATION "The service $ServiceName was not registered: see the details." /SD IDOK
      SetErrorLevel 2
    ${EndIf}
  ${EndIf}
SectionEnd

Function un.onInit
  SetShellVarContext all
FunctionEnd

Section "Uninstall"
  ReadRegStr $R1 HKLM "${UNINSTALL_KEY}" "ServiceName"
  ${If} $R1 != ""
    nsExec::ExecToLog '"$INSTDIR\sentrel.exe" --remove-service "$R1"'
    Pop $0
  ${EndIf}
  Delete "$SMPROGRAMS\sentrel\sentrel command prompt.lnk"
  Delete "$SMPROGRAMS\sentrel\README-windows.lnk"
  Delete "$SMPROGRAMS\sentrel\Uninstall sentrel.lnk"
  RMDir "$SMPROGRAMS\sentrel"
  Delete "$INSTDIR\doc\sentrel.txt"
  Delete "$INSTDIR\doc\sentrel-admin.txt"
  Delete "$INSTDIR\doc\notes-sim.txt"
  RMDir "$INSTDIR\doc"
  Delete "$INSTDIR\sentrel.exe"
  Delete "$INSTDIR\sentrel-admin.exe"
  Delete "$INSTDIR\notes-sim.exe"
  Delete "$INSTDIR\demo.cmd"
  Delete "$INSTDIR\README-windows.txt"
  Delete "$INSTDIR\uninstall.exe"
  ; Only when empty: data of the administrator's own (a demo's demo-data\) stays.
  RMDir "$INSTDIR"
  DeleteRegKey HKLM "${UNINSTALL_KEY}"
SectionEnd
