@echo off
rem Installs and starts quillmoor as a Windows service. Run as administrator.
rem Edit the folder first; the configuration's <script path> must be absolute,
rem because a service starts in C:\Windows\System32.
set QM=C:\quillmoor

rem Would it start? Prints the values in force and, if not, the reason.
"%QM%\quillmoor.exe" --check "%QM%\config.xml"
if errorlevel 1 exit /b %errorlevel%

sc.exe create quillmoor binPath= "%QM%\quillmoor.exe %QM%\config.xml" start= auto
if errorlevel 1 exit /b %errorlevel%
rem Restart after a failure, like Restart=on-failure under systemd: 5 s after each
rem of the first three failures within a day (reset= is in seconds). failureflag 1
rem also counts a failed start or a stop with a non-zero exit code, not only a
rem process that ended unexpectedly.
sc.exe failure quillmoor reset= 86400 actions= restart/5000/restart/5000/restart/5000
sc.exe failureflag quillmoor 1
sc.exe start quillmoor
sc.exe query quillmoor

rem To stop and remove it:
rem   sc.exe stop quillmoor
rem   sc.exe delete quillmoor
