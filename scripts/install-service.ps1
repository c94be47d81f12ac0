# Registers and starts helper.exe as the Windows service "OrvaniHelperService"
# (own process, automatic start), for an installation without the MSI: with the
# recovery actions and the event source the MSI sets up too.
# Run from an elevated PowerShell:  .\install-service.ps1 -Helper "C:\Program Files\Orvani\helper.exe"
# Remove with:                      .\install-service.ps1 -Remove
param(
  [string]$Helper = (Join-Path $PSScriptRoot 'helper.exe'),
  [switch]$Remove
)
$ErrorActionPreference = 'Stop'
$name = 'OrvaniHelperService'
# The Application log's source: the message table is in helper.exe.
$source = "HKLM:\SYSTEM\CurrentControlSet\Services\EventLog\Application\$name"
if ($Remove) {
  sc.exe stop $name | Out-Null
  sc.exe delete $name
  if (Test-Path $source) { Remove-Item -Path $source -Recurse }
  return
}
$path = (Resolve-Path $Helper).Path
# The path in quotes: unquoted, "C:\Program Files\Orvani\helper.exe" lets
# C:\Program.exe run as the service. New-Service hands the text to the service
# manager as it is; through sc.exe, Windows PowerShell 5.1 would drop the
# inner quotes on the way to the native command line.
New-Service -Name $name -BinaryPathName "`"$path`"" -StartupType Automatic | Out-Null
$registered = (Get-ItemProperty "HKLM:\SYSTEM\CurrentControlSet\Services\$name").ImagePath
if ($registered -ne "`"$path`"") { throw "the service was registered as $registered, not as `"$path`"" }
# Recovery: restart 5 s after the first and the second failure, nothing after
# that; the count is reset after a day. A fatal error reports SERVICE_STOPPED
# with an error code rather than crashing, hence the flag for such stops.
sc.exe failure $name reset= 86400 actions= restart/5000/restart/5000//
if ($LASTEXITCODE -ne 0) { throw "sc.exe failure failed ($LASTEXITCODE)" }
sc.exe failureflag $name 1
if ($LASTEXITCODE -ne 0) { throw "sc.exe failureflag failed ($LASTEXITCODE)" }
New-Item -Path $source -Force | Out-Null
New-ItemProperty -Path $source -Name EventMessageFile -PropertyType ExpandString -Value $path -Force | Out-Null
New-ItemProperty -Path $source -Name TypesSupported -PropertyType DWord -Value 7 -Force | Out-Null
Start-Service $name
Start-Sleep -Seconds 1
Invoke-WebRequest -UseBasicParsing http://127.0.0.1:47890/ping | Select-Object -ExpandProperty Content
