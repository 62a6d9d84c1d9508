@echo off
rem Instala a camera virtual "Velko" no Windows: copia as duas versoes da biblioteca (64 e 32 bits)
rem para %ProgramData%\Velko\camera e registra cada uma com o regsvr32 da sua arquitetura.
rem Pede elevacao quando nao e executado como administrador.
setlocal
net session >nul 2>&1
if errorlevel 1 (
  rem O caminho vai pelo ambiente, e nao dentro do comando, para que aspas no caminho nao o quebrem.
  set "VELKO_SCRIPT=%~f0"
  powershell -NoProfile -ExecutionPolicy Bypass -Command "Start-Process -FilePath $env:VELKO_SCRIPT -Verb RunAs"
  exit /b
)
set "ORIGEM=%~dp0"
if not defined ProgramData set "ProgramData=C:\ProgramData"
set "DESTINO=%ProgramData%\Velko\camera"
if not exist "%ORIGEM%x64\velko-camera.dll" goto faltando
if not exist "%ORIGEM%x86\velko-camera.dll" goto faltando
if not exist "%DESTINO%\x64" mkdir "%DESTINO%\x64" || goto falha
if not exist "%DESTINO%\x86" mkdir "%DESTINO%\x86" || goto falha
rem Uma biblioteca em uso por um programa de video nao pode ser trocada: o copy falha e avisamos.
copy /y "%ORIGEM%x64\velko-camera.dll" "%DESTINO%\x64\velko-camera.dll" >nul || goto emuso
copy /y "%ORIGEM%x86\velko-camera.dll" "%DESTINO%\x86\velko-camera.dll" >nul || goto emuso
rem Um cmd de 32 bits veria System32 redirecionado: Sysnative leva ao regsvr32 de 64 bits.
set "REG64=%SystemRoot%\System32\regsvr32.exe"
if exist "%SystemRoot%\Sysnative\regsvr32.exe" set "REG64=%SystemRoot%\Sysnative\regsvr32.exe"
set "REG32=%SystemRoot%\SysWOW64\regsvr32.exe"
"%REG64%" /s "%DESTINO%\x64\velko-camera.dll" || goto falha
if exist "%REG32%" (
  "%REG32%" /s "%DESTINO%\x86\velko-camera.dll" || goto falha
)
echo Camera Velko instalada.
exit /b 0
:faltando
echo As bibliotecas da camera nao estao ao lado deste script (x64\velko-camera.dll e x86\velko-camera.dll).
pause
exit /b 1
:emuso
echo A camera Velko esta em uso por outro programa. Feche os programas de video e tente de novo.
pause
exit /b 1
:falha
echo Falha ao instalar a camera Velko.
pause
exit /b 1
