@echo off
rem A demonstration of sentrel: makes demo-data\ beside this file with a monitoring database
rem and a small farm of stand-in servers in notes-sim, and runs sentrel on it in this console
rem until a key is pressed. notes-sim is stopped again when sentrel ends.
rem
rem   demo.cmd [SECONDS]      (the time between checks, 5 by default)
rem
rem SENTREL_DEMO_DATA names another directory for the data.
setlocal EnableExtensions DisableDelayedExpansion
set "here=%~dp0"
set "interval=%~1"
if "%interval%"=="" set "interval=5"
set "data=%SENTREL_DEMO_DATA%"
if "%data%"=="" set "data=%here%demo-data"
set "admin=%here%sentrel-admin.exe"

rem Only a directory that an earlier demo made is ever emptied.
if exist "%data%\" if not exist "%data%\.sentrel-demo" (
  echo %data% exists and was not made by the demo; set SENTREL_DEMO_DATA elsewhere 1>&2
  exit /b 1
)
if exist "%data%\" rmdir /s /q "%data%"
mkdir "%data%"
if not exist "%data%\" exit /b 1
type nul > "%data%\.sentrel-demo"

rem Two servers that answer with statistics (mail2's users beyond its target), one that is
rem down, and one that answers but is not watched (status "0").
echo {"servers": { > "%data%\farm.json"
echo   "mail1": {"state": "up", "stats": {"Server.Users": "42", "Mem.Free": "512.7"}}, >> "%data%\farm.json"
echo   "mail2": {"state": "up", "delay_ms": 25, "stats": {"Server.Users": "180"}}, >> "%data%\farm.json"
echo   "hub": {"state": "down"}, >> "%data%\farm.json"
echo   "old": {"state": "up"} >> "%data%\farm.json"
echo }} >> "%data%\farm.json"

rem notes-sim on any free loopback port; it writes its process id before it says the port.
set "pid="
set "port="
start "" /b "%here%notes-sim.exe" --listen 127.0.0.1:0 --farm "%data%\farm.json" --pid-file "%data%\notes-sim.pid" > "%data%\notes-sim.out" 2> "%data%\notes-sim.err"
set /a tries=0
:wait_for_sim
if exist "%data%\notes-sim.out" (
  for /f "usebackq tokens=2 delims=:" %%p in ("%data%\notes-sim.out") do set "port=%%p"
)
if defined port goto sim_started
set /a tries+=1
if %tries% geq 60 (
  echo notes-sim did not report its port 1>&2
  type "%data%\notes-sim.err" 1>&2
  set status=1
  goto stop_sim
)
rem About a second: ping waits that long between its two echoes.
ping -n 2 127.0.0.1 > nul 2>&1 || timeout /t 1 /nobreak > nul 2>&1
goto wait_for_sim
:sim_started
set /p pid=< "%data%\notes-sim.pid"

rem (Each line is written with a blank at its end, which neither file minds: cmd.exe under
rem Wine does not take a redirected block of lines.)
rem parallel_checks is left at its default (64): the servers' exchanges run ahead, 64 at
rem once, while the console shows the lines of a one-at-a-time cycle.
echo probe_timeout_ms = 1000 > "%data%\notes.conf"
echo.>> "%data%\notes.conf"
echo [connections] >> "%data%\notes.conf"
echo * = 127.0.0.1:%port% >> "%data%\notes.conf"

rem Alert reactions that only write down what they were given, in demo-data\.
echo @^>^>alerts.log echo server alert: %%* > "%data%\serveralert.cmd"
echo @^>^>alerts.log echo statistic alert: %%* > "%data%\statisticalert.cmd"
echo @rem An alert agent: keeps the alert document it was handed. > "%data%\alert-agent.cmd"
rem more copies its input through when its output is a file (findstr "^" does not under
rem Wine, and Wine has no other tool for it); the document holds no tab, which more expands.
echo @more ^>^>"%%NOTES_DATA%%\agent-alerts.log" >> "%data%\alert-agent.cmd"
echo @echo.^>^>"%%NOTES_DATA%%\agent-alerts.log" >> "%data%\alert-agent.cmd"

set "NOTES_DATA=%data%"
set status=1
"%admin%" init monitor.db
if errorlevel 1 goto stop_sim
"%admin%" add monitor.db server=mail1 status=1 stat_name=Server.Users stat_value=100 "stat_compare=>" stat_name=Mem.Free stat_value=64 "stat_compare=<" agent_enabled=1 cmd_enabled=1 > nul
if errorlevel 1 goto stop_sim
"%admin%" add monitor.db server=mail2 status=1 stat_name=Server.Users stat_value=150 "stat_compare=>" agent_enabled=1 cmd_enabled=1 > nul
if errorlevel 1 goto stop_sim
"%admin%" add monitor.db server=hub status=1 agent_enabled=1 cmd_enabled=1 > nul
if errorlevel 1 goto stop_sim
"%admin%" add monitor.db server=old status=0 > nul
if errorlevel 1 goto stop_sim
"%admin%" agent monitor.db "(Server Alert)" -- "%ComSpec%" /d /c "%data%\alert-agent.cmd"
if errorlevel 1 goto stop_sim
"%admin%" agent monitor.db "(Statistic Alert)" -- "%ComSpec%" /d /c "%data%\alert-agent.cmd"
if errorlevel 1 goto stop_sim

echo notes-sim serves the demo farm on 127.0.0.1:%port%; press a key to stop sentrel
pushd "%data%"
"%here%sentrel.exe" monitor.db %interval%
set status=%errorlevel%
popd
echo alerts written to %data%\alerts.log and %data%\agent-alerts.log

:stop_sim
rem By its own process id: any other notes-sim of the user keeps running.
if defined pid taskkill /pid %pid% /f > nul 2>&1
exit /b %status%
