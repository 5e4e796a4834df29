@echo off
rem Installs and starts quillmoor as a Windows service. Run as administrator.
rem Edit the folder first; the configuration's <script path> must be absolute,
rem because a service starts in C:\Windows\System32.
set QM=C:\quillmoor

sc.exe create quillmoor binPath= "%QM%\quillmoor.exe %QM%\config.xml" start= auto
if errorlevel 1 exit /b %errorlevel%
sc.exe start quillmoor
sc.exe query quillmoor

rem To stop and remove it:
rem   sc.exe stop quillmoor
rem   sc.exe delete quillmoor
